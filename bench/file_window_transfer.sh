#!/usr/bin/env bash
# The File Transfer engine over a real session on loopback: `loomview host --synthetic --tls` with a
# receive folder, build/tests/file_peer --file-manager as the controller, and
# build/bench/file_window_transfer_bench driving the engine on its session URL, as the window would.
# One large file goes to the host by the engine (engine_mib_s, from "copy" to "Completed") and by
# file_peer --send on its own session, as bench/file_transfer.sh uploads (exchange_mib_s, from
# "Hashing" to "Sent", so both include the controller's hashing). Then a folder of small files goes by
# the engine (engine_files_s) and file by file through POST /api, "copy" then "status" polled without
# sleeping (bare_api_files_s). Targets printed beside: engine at least 0.9x exchange; per file at
# most bare + 150 ms (the engine polls every 100 ms).
#
# Usage: bench/file_window_transfer.sh [build-dir] [file-mib] [files]     (defaults: build, 200, 1000)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
file_mib=${2:-200}
files=${3:-1000}
drive="$build/bench/file_window_transfer_bench"
. bench/file_bench_setup.sh
bench_need "$drive"
bench_work file-window-bench
mkdir -p "$work/R" "$work/L/many" "$work/X"
head -c $((file_mib << 20)) /dev/urandom >"$work/L/big.bin"
python3 - "$work/L/many" "$files" <<'PY'
import os, sys
folder, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    with open(os.path.join(folder, "f%05d.bin" % i), "wb") as f:
        f.write(os.urandom(1024))
PY
sync

value() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }

bench_host --receive-dir "$work/R"
# The file manager of one controller session, kept open by its input until the end.
bench_file_manager "$work/L"

# The exchange alone, on a session of its own.
"$peer" --connect "127.0.0.1:$port" --trust-cert "$work/data/host.der" --receive-dir "$work/X" --timestamps \
  --send "$work/L/big.bin" >"$work/up.log" || { echo "file_peer upload failed:" >&2; tail -3 "$work/up.log" >&2; exit 1; }
cmp -s "$work/L/big.bin" "$work/R/big.bin" || { echo "file_peer upload differs" >&2; exit 1; }
exchange=$(awk -v m="$file_mib" -v a="$(at "$work/up.log" "Hashing")" -v b="$(at "$work/up.log" "Sent big.bin")" \
  'BEGIN { printf "%.1f", m * 1000 / (b - a) }')
rm -f "$work/R/big.bin"

line=$("$drive" engine "$url" "$work/L" Received big.bin)
cmp -s "$work/L/big.bin" "$work/R/big.bin" || { echo "engine upload differs" >&2; exit 1; }
engine=$(awk -v m="$file_mib" -v s="$(value seconds "$line")" 'BEGIN { printf "%.1f", m / s }')
rm -f "$work/R/big.bin"

line=$("$drive" engine "$url" "$work/L" Received many)
diff -rq "$work/L/many" "$work/R/many" >/dev/null || { echo "engine folder copy differs" >&2; exit 1; }
engine_files=$(awk -v n="$files" -v s="$(value seconds "$line")" 'BEGIN { printf "%.2f", n / s }')

mkdir "$work/R/bare"
line=$("$drive" bare "$url" "$work/L/many" Received/bare)
diff -rq "$work/L/many" "$work/R/bare" >/dev/null || { echo "bare copies differ" >&2; exit 1; }
bare_files=$(awk -v n="$files" -v s="$(value seconds "$line")" 'BEGIN { printf "%.2f", n / s }')

echo "targets: engine_mib_s at least 0.9x exchange_mib_s ($(awk -v e="$exchange" 'BEGIN { printf "%.1f", 0.9 * e }'));" \
  "per file at most bare + 150 ms: engine_files_s at least" \
  "$(awk -v b="$bare_files" 'BEGIN { printf "%.2f", 1 / (1 / b + 0.150) }')"
echo "file_window_transfer file_mib=$file_mib engine_mib_s=$engine exchange_mib_s=$exchange files=$files" \
  "engine_files_s=$engine_files bare_api_files_s=$bare_files"
