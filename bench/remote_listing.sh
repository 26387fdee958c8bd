#!/usr/bin/env bash
# Listing a folder of 100,000 files on the build disk: build/bench/remote_listing_bench measures the
# pane listing, the explorer list's last page and a bare getdents64 + no-follow fstatat loop over
# the folder; then `loomview host --synthetic --tls --share-dir` serves the folder and
# build/tests/file_peer fetches that last page from it through the file-manager action "operation"
# (best of nine), which is remote_page_ms.
#
# Usage: bench/remote_listing.sh [build-dir] [entries]     (defaults: build, 100000)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
entries=${2:-100000}
local_bench="$build/bench/remote_listing_bench"
. bench/file_bench_setup.sh
bench_need "$local_bench"
bench_work remote-listing
mkdir -p "$work/R" "$work/D"

local_line=$("$local_bench" "$work/S" "$entries")
field() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p" <<<"$2"; }
pane=$(field pane_ms "$local_line")
last_page=$(field last_page_ms "$local_line")
bare=$(field bare_ms "$local_line")

bench_host --width 64 --height 48 --share-dir "$work/S" --receive-dir "$work/R" --restrict-file-navigation
page="{\"action\":\"operation\",\"remote\":true,\"operation\":\"list\",\"directory\":\"Shared\",\"offset\":$((entries - 2000))}"
actions=()
for _ in $(seq 9); do actions+=(--action "$page"); done
"$peer" --connect "127.0.0.1:$port" --trust-cert "$work/data/host.der" --receive-dir "$work/D" --timestamps \
  "${actions[@]}" >"$work/peer.log" || { echo "file_peer failed:" >&2; tail -3 "$work/peer.log" >&2; exit 1; }
if grep -q '"error"' "$work/peer.log"; then echo "the page was refused:" >&2; head -c 300 "$work/peer.log" >&2; exit 1; fi
remote_page=$(awk 'NR == 1 || $1 < best { best = $1 } END { printf "%.1f", best }' "$work/peer.log")

echo "remote_listing entries=$entries pane_ms=$pane last_page_ms=$last_page remote_page_ms=$remote_page bare_ms=$bare"
awk -v l="$last_page" -v b="$bare" -v r="$remote_page" 'BEGIN {
  printf "limits last_page<1.5x bare (%.1f): %s; remote_page<last_page+5 (%.1f): %s\n",
    1.5 * b, (l < 1.5 * b ? "ok" : "OVER"), l + 5, (r < l + 5 ? "ok" : "OVER") }'
