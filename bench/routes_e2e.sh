#!/usr/bin/env bash
# One synthetic 1280x720 session three ways, the headless controller counting N frames:
#   plain:  `loomview host --synthetic --tls` and `loomview controller --trust-cert`, no route
#   relay:  route_peer host and controller through the signaling double's relay (TLS, loopback)
#   direct: route_peer host --direct with the double in namespace A, the controller in namespace B
#           (needs root, unshare and ip; "direct=skipped" otherwise)
# and prints
#   routes_e2e plain fps=.. bytes_per_frame=.. relay fps=.. bytes_per_frame=.. direct fps=.. bytes_per_frame=..
# beside the targets: relay and direct fps >= 0.95x plain, bytes_per_frame within 1% of plain.
#
# Usage: bench/routes_e2e.sh [build-dir] [frames]     (defaults: build, 300)
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
frames=${2:-300}
bin="$build/loomview"
tests="$build/tests"
for f in "$bin" "$tests/route_peer" "$tests/signaling_double" "$tests/make_test_ca"; do
  [ -x "$f" ] || { echo "build $f first (cmake --build $build)" >&2; exit 1; }
done
. tests/support/netns/netns_lib.sh

# Inside namespace A when it can be had, so that the direct run can use B.
if [ "${LOOMVIEW_NETNS_A:-}" != 1 ] && [ "$(id -u)" = 0 ] && command -v unshare >/dev/null && \
   command -v nsenter >/dev/null && command -v ip >/dev/null && unshare --net true 2>/dev/null; then
  LOOMVIEW_NETNS_A=1 exec unshare --net -- "$0" "$build" "$frames"
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  [ -n "${netns_b_pid:-}" ] && kill "$netns_b_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export NO_COLOR=1
address=127.0.0.1
if [ "${LOOMVIEW_NETNS_A:-}" = 1 ]; then
  netns_pair
  address=10.77.0.1
fi

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
wait_for() {
  for _ in $(seq 600); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "no '$2' in $1" >&2
  tail -5 "$1" >&2
  return 1
}
# "fps bytes_per_frame" from the controller's last statistics line.
figures() {
  local stats fps kbps
  stats=$(grep 'Received .* frames' "$1" | tail -1)
  fps=$(sed -n 's/.*| \([0-9.]*\) FPS .*/\1/p' <<<"$stats")
  kbps=$(sed -n 's/.*| \([0-9.]*\) kbps .*/\1/p' <<<"$stats")
  awk -v f="${fps:-0}" -v k="${kbps:-0}" 'BEGIN { if (f > 0) printf "%.1f %.0f", f, k * 1024 / 8 / f; else print "0 0" }'
}

plain() {
  local port data=$work/plain
  port=$(free_port)
  mkdir -p "$data"
  "$bin" --data-dir "$data" export-certificate "$data/host.der" >/dev/null
  "$bin" --data-dir "$data" host --synthetic --width 1280 --height 720 --bind "127.0.0.1:$port" --tls \
    > "$work/plain-host.log" 2>&1 &
  local host=$!
  pids+=($host)
  for _ in $(seq 100); do
    python3 -c "import socket,sys; s=socket.socket(); sys.exit(s.connect_ex(('127.0.0.1',$port)))" && break
    sleep 0.05
  done
  "$bin" controller --connect "127.0.0.1:$port" --trust-cert "$data/host.der" --headless --max-frames "$frames" \
    > "$work/plain.log" 2>&1
  kill "$host" 2>/dev/null
  wait "$host" 2>/dev/null
  figures "$work/plain.log"
}

# routed NAME [--direct]: through the double, the controller in B when direct; sets $result.
routed() {
  local name=$1 flag=${2:-}
  local ctl=()
  [ "$flag" = --direct ] && ctl=(in_b)
  "$tests/route_peer" host "$work/$name-host" "$origin" --synthetic $flag > "$work/$name-host.log" 2>&1 &
  local host=$!
  pids+=($host)
  wait_for "$work/$name-host.log" "^remote-id " || return 1
  local id
  id=$(sed -n 's/^remote-id //p' "$work/$name-host.log")
  sleep 3600 > /dev/null &
  local holder=$!
  pids+=($holder)
  # Standard input stays open (a process substitution) while the session runs.
  "${ctl[@]}" "$tests/route_peer" controller "$work/$name-controller" "$origin" "$id" --max-frames "$frames" \
    < <(while kill -0 "$holder" 2>/dev/null; do sleep 1; done) > "$work/$name.log" 2>&1
  kill "$holder" 2>/dev/null
  grep -q "^route=" "$work/$name.log" || echo "$name: $(tail -3 "$work/$name.log")" >&2
  wait "$host" 2>/dev/null
  result=$(figures "$work/$name.log")
}

export LOOMVIEW_PASSWORD=bench-secret
result=$(plain)
read -r plain_fps plain_bpf <<<"$result"

"$tests/make_test_ca" "$work/ca" --ip 10.77.0.1 >/dev/null
export SSL_CERT_FILE="$work/ca/ca.pem"
"$tests/signaling_double" --port 0 --bind "$address" --tls "$work/ca/server.pem" "$work/ca/server.key" --otp 246810 \
  > "$work/double.log" 2>&1 &
pids+=($!)
wait_for "$work/double.log" "listening on" || exit 1
origin=$(sed -n 's/.*listening on //p' "$work/double.log")

# The relay run keeps the controller beside the host (no direct offer is made).
routed relay
read -r relay_fps relay_bpf <<<"$result"
direct_text="direct=skipped"
if [ "${LOOMVIEW_NETNS_A:-}" = 1 ]; then
  routed direct --direct
  read -r direct_fps direct_bpf <<<"$result"
  grep -q '^route=Direct TLS ' "$work/direct.log" || echo "direct run did not take the direct route: $(grep '^route=' "$work/direct.log")" >&2
  direct_text="direct fps=$direct_fps bytes_per_frame=$direct_bpf"
fi
grep -q '^route=AWS relay ' "$work/relay.log" || echo "relay run: $(grep '^route=' "$work/relay.log")" >&2

echo "routes_e2e plain fps=$plain_fps bytes_per_frame=$plain_bpf relay fps=$relay_fps bytes_per_frame=$relay_bpf $direct_text"
verdict() {  # verdict NAME FPS BPF
  awk -v n="$1" -v f="$2" -v b="$3" -v pf="$plain_fps" -v pb="$plain_bpf" 'BEGIN {
    fmin = 0.95 * pf; dev = pb > 0 ? (b - pb) / pb * 100 : 0; if (dev < 0) dev = -dev
    printf "routes_e2e limits %s fps>=%.1f %s bytes_per_frame_deviation=%.2f%%<=1%% %s\n", n, fmin,
      (f >= fmin ? "met" : "missed"), dev, (dev <= 1 ? "met" : "missed") }'
}
verdict relay "$relay_fps" "$relay_bpf"
[ "${LOOMVIEW_NETNS_A:-}" = 1 ] && verdict direct "$direct_fps" "$direct_bpf"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
