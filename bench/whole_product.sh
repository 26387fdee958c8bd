#!/usr/bin/env bash
# The whole product on one machine, measured through its pages: the time from the accept click on
# Desk's page to Desk's picture in Laptop's viewer, beside a command-line controller reaching a
# command-line host on the same displays; the viewer's repaint rate and the host worker's CPU while
# Desk's screen moves; and one file sent through the File Transfer window, beside the file exchange
# of bench/file_transfer.sh (the median upload figure of three rounds: one round alone ranged from
# 31 to 58 MiB/s on a loaded machine) in the same run. Relay, then direct across two
# network namespaces (needs root; skipped otherwise).
#
# Usage: bench/whole_product.sh [build-dir] [file-mib]     (defaults: build, 64)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mib=${2:-64}
for b in "$build/loomview" "$build/tests/signaling_double" "$build/tests/damage_count" \
  "$build/tests/file_window_layout"; do
  [ -x "$b" ] || { echo "build $b first (cmake --build $build)" >&2; exit 1; }
done
exchange=$(bench/file_transfer.sh "$build" "$mib" 3 | sed -n 's/^file_transfer .*upload_mib_s=\([0-9.]*\).*/\1/p')
status=0
for route in relay direct; do
  rc=0
  /usr/bin/python3 tests/e2e/whole_product.py --build-dir "$build" --bench --route "$route" --file-mib "$mib" \
    --exchange-mib-s "${exchange:-n/a}" || rc=$?
  [ "$rc" = 0 ] || [ "$rc" = 77 ] || status=1
done
exit "$status"
