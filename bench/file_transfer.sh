#!/usr/bin/env bash
# Whole-program measurement of file transfer over a real session on loopback: `loomview host
# --synthetic --tls` with a shared and a receive folder, and build/tests/file_peer as the controller,
# moving one file up and one down. Files live on the build disk. Rates run from the offer (upload:
# the controller has hashed its file; download: the controller has accepted the host's offer) to
# the verified end; host_hash_ms is the download's request to its accepted offer, in which the host
# opens and hashes the shared file. Beside them, in the same run: sha256sum of the same file, and
# build/bench/file_stopwait_bench, a bare TLS pair moving the file in 64 KiB frames with the
# protocol's least work, stop-and-wait and streamed. viewer_download_mib_s is the same download
# asked through the File Transfer window's interface (POST /api of `file_peer --file-manager`, the
# status polled every 50 ms), from the first status that shows the offer to "completed". Each round
# prints its figures; the summary line holds the median of each over the rounds.
#
# Usage: bench/file_transfer.sh [build-dir] [size-mib] [rounds]     (defaults: build, 256, 3)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
size_mib=${2:-256}
rounds=${3:-3}
raw="$build/bench/file_stopwait_bench"
. bench/file_bench_setup.sh
bench_need "$raw"
bench_work file-bench
mkdir -p "$work/S" "$work/R" "$work/D"

head -c $((size_mib << 20)) /dev/urandom >"$work/up.bin"
cp "$work/up.bin" "$work/S/down.bin"
sync

now_ms() { date +%s%3N; }

bench_host --share-dir "$work/S" --receive-dir "$work/R"
peer_args=(--connect "127.0.0.1:$port" --trust-cert "$work/data/host.der" --receive-dir "$work/D" --timestamps)

# The file manager of one more controller session, kept open by its input until the end.
mkdir -p "$work/V"
bench_file_manager "$work/V"
# MiB/s of one download through POST /api, from the status that shows the offer to "completed".
viewer_download() {
  python3 - "$url" "$work/V" "$size_mib" <<'PY'
import json, sys, time, urllib.request
url, folder, mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
origin, token = url.split("/#")
def post(body):
    req = urllib.request.Request(origin + "/api", data=json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json", "Authorization": "Bearer " + token})
    with urllib.request.urlopen(req) as r:
        return json.load(r)
q = post({"action": "download", "name": "down.bin", "directory": "Shared", "path": folder, "replace": True})
if "revision" not in q: sys.exit("download refused: %s" % q)
start = None
while True:
    s = post({"action": "status"})
    if start is None and s.get("total", 0) > 0: start = time.monotonic()
    if s["revision"] > q["revision"] and not s["busy"] and s["outcome"]: break
    time.sleep(0.05)
if s["outcome"] != "completed": sys.exit("viewer download: %s" % s)
print("%.1f" % (mib / (time.monotonic() - start)))
PY
}

rate() { awk -v m="$size_mib" -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", m * 1000 / (b - a) }'; }
median() { tr ' ' '\n' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ups=() downs=() viewers=() hashes=() shas=() stopwaits=() streams=()
# Each figure is the median of the rounds: on a busy machine single runs scatter widely.
for round in $(seq "$rounds"); do
  rm -f "$work/R/up.bin" "$work/D/down.bin"
  "$peer" "${peer_args[@]}" --send "$work/up.bin" >"$work/up.log" || { echo "upload failed:" >&2; tail -3 "$work/up.log" >&2; exit 1; }
  "$peer" "${peer_args[@]}" --request down.bin >"$work/down.log" || { echo "download failed:" >&2; tail -3 "$work/down.log" >&2; exit 1; }
  cmp -s "$work/up.bin" "$work/R/up.bin" || { echo "upload differs" >&2; exit 1; }
  cmp -s "$work/S/down.bin" "$work/D/down.bin" || { echo "download differs" >&2; exit 1; }
  rm -f "$work/V/down.bin"
  viewers+=("$(viewer_download)")
  cmp -s "$work/S/down.bin" "$work/V/down.bin" || { echo "viewer download differs" >&2; exit 1; }
  ups+=("$(rate "$(at "$work/up.log" "Offering up.bin")" "$(at "$work/up.log" "Sent up.bin")")")
  downs+=("$(rate "$(at "$work/down.log" "Receiving down.bin (")" "$(at "$work/down.log" "Saved ")")")
  hashes+=("$(awk -v a="$(at "$work/down.log" "Requesting down.bin")" -v b="$(at "$work/down.log" "Receiving down.bin (")" \
    'BEGIN { printf "%.0f", b - a }')")
  start=$(now_ms); sha256sum "$work/S/down.bin" >/dev/null; shas+=("$(( $(now_ms) - start ))")
  raw_line=$("$raw" "$work/S/down.bin" "$work")
  stopwaits+=("$(sed -n 's/.*raw_stopwait_mib_s=\([0-9.]*\).*/\1/p' <<<"$raw_line")")
  streams+=("$(sed -n 's/.*raw_stream_mib_s=\([0-9.]*\).*/\1/p' <<<"$raw_line")")
  echo "round $round: upload_mib_s=${ups[-1]} download_mib_s=${downs[-1]} viewer_download_mib_s=${viewers[-1]} host_hash_ms=${hashes[-1]} sha256sum_ms=${shas[-1]} $raw_line"
done
upload=$(echo "${ups[*]}" | median); download=$(echo "${downs[*]}" | median)
viewer=$(echo "${viewers[*]}" | median)
host_hash=$(echo "${hashes[*]}" | median); sha_ms=$(echo "${shas[*]}" | median)
raw_line="raw_stopwait_mib_s=$(echo "${stopwaits[*]}" | median) raw_stream_mib_s=$(echo "${streams[*]}" | median)"

echo "targets: upload and download at least 0.5x raw_stopwait; viewer_download at least 0.8x download;" \
  "host_hash_ms at most sha256sum_ms"
echo "file_transfer size_mib=$size_mib upload_mib_s=$upload download_mib_s=$download viewer_download_mib_s=$viewer host_hash_ms=$host_hash sha256sum_ms=$sha_ms $raw_line"
