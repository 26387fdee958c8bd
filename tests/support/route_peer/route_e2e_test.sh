#!/bin/bash
# route_e2e_test.sh relay|direct TESTS_DIR
# Two route_peer processes through the standalone signaling double over TLS; the host captures a
# private X server showing a fixed picture, the controller counts frames headless and dumps the
# last one, which must equal the X server's root byte for byte.
#   relay:  everything on loopback; also a session stopped by closing the controller's input, and
#           a killed controller whose row stays active until the next session's recovery.
#   direct: host, double and X server in namespace A (10.77.0.1), the controller in namespace B
#           (needs root; skipped otherwise).
set -u
mode=$1
bin=$2
. "$(dirname "$0")/../netns/netns_lib.sh"
[ "$mode" = direct ] && netns_enter "$@"

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  [ -n "${netns_b_pid:-}" ] && kill "$netns_b_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out "$work"/*.err; do [ -s "$f" ] && { echo "--- $f" >&2; tail -20 "$f" >&2; }; done
  exit 1
}
wait_for() {  # wait_for FILE PATTERN [TRIES]
  for _ in $(seq "${3:-600}"); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "no '$2' in $1"
}

host_address=127.0.0.1
if [ "$mode" = direct ]; then
  netns_pair
  host_address=10.77.0.1
  ctl_prefix=(nsenter -t "$netns_b_pid" -n)  # runs the controller in B as its own process
else
  ctl_prefix=()
fi

# The double, over TLS with a test authority that names both addresses.
"$bin/make_test_ca" "$work/ca" --ip 10.77.0.1 >/dev/null || fail "test CA"
export SSL_CERT_FILE="$work/ca/ca.pem"
"$bin/signaling_double" --port 0 --bind "$host_address" --tls "$work/ca/server.pem" "$work/ca/server.key" \
  --otp 246810 > "$work/double.out" 2> "$work/double.err" &
pids+=($!)
wait_for "$work/double.out" "listening on"
origin=$(sed -n 's/.*listening on //p' "$work/double.out")

# A private X server showing a fixed picture; without -noreset it would reset whenever its last
# client left, and a host connecting just then would wait forever. Its number is explicit and ours
# by its lock file: with -displayfd alone, a server started in namespace A takes the lowest number
# free there and replaces /tmp/.X11-unix/X<n> of another namespace's server, and the controller in
# B, which reaches it only by that path, could end up on someone else's display.
start_xvfb() {
  local n got
  for _ in $(seq 20); do
    n=$((900 + RANDOM % 100))
    : > "$work/display"
    Xvfb ":$n" -displayfd 3 -screen 0 640x480x24 -nolisten tcp -noreset 3> "$work/display" 2> "$work/xvfb.err" &
    xvfb_pid=$!
    for _ in $(seq 100); do
      grep -q '[0-9]' "$work/display" && break
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.1
    done
    got=$(head -n 1 "$work/display")
    if [ "$got" = "$n" ]; then
      pids+=($xvfb_pid)
      export DISPLAY=":$n"
      return 0
    fi
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  done
  fail "Xvfb did not start on any display number"
}
start_xvfb
convert -size 640x480 -seed 7 plasma:fractal "$work/picture.png" || fail "picture"
display -window root "$work/picture.png" 2>/dev/null  # sets the root's background, then ends
import -window root -depth 8 rgba:"$work/before.rgba" || fail "import"
[ "$(tr -d '\000\377' < "$work/before.rgba" | head -c 1 | wc -c)" = 1 ] || fail "the root shows no picture"

direct_flag=()
[ "$mode" = direct ] && direct_flag=(--direct)
start_host() {  # start_host NAME: a host that takes one session; its Remote ID in $remote_id
  "$bin/route_peer" host "$work/$1" "$origin" "${direct_flag[@]}" > "$work/$1.out" 2> "$work/$1.err" &
  host_pid=$!
  pids+=($host_pid)
  wait_for "$work/$1.out" "^remote-id "
  remote_id=$(sed -n 's/^remote-id //p' "$work/$1.out")
}
# The controller's standard input stays open while the fifo's writer lives.
start_controller() {  # start_controller NAME ARGS...: in the background, $ctl_pid and $ctl_input
  local name=$1
  shift
  mkfifo "$work/$name.in"
  sleep 600 > "$work/$name.in" &
  ctl_input=$!
  pids+=($ctl_input)
  "${ctl_prefix[@]}" "$bin/route_peer" controller "$work/controller" "$origin" "$remote_id" "$@" \
    < "$work/$name.in" > "$work/$name.out" 2> "$work/$name.err" &
  ctl_pid=$!
  pids+=($ctl_pid)
}
result_of() { grep '^route=' "$work/$1.out"; }
history_statuses() { sqlite3 "$work/controller/data/loomview.db" "SELECT status FROM history ORDER BY connected_at, rowid"; }

if [ "$mode" = direct ]; then label="Direct TLS"; else label="AWS relay"; fi

# 1. A whole session: the label, the picture, the outcome.
start_host host1
start_controller run1 --max-frames 20 --dump-frame "$work/frame.rgba"
wait_for "$work/host1.out" "^Host"
if [ "$mode" = direct ]; then grep -q '^Host ready .*"10\.77\.0\.1:' "$work/host1.out" || fail "no direct offer"; fi
wait "$ctl_pid"
kill "$ctl_input"
wait "$host_pid" || fail "host ended with $?"
[ "$(result_of run1)" = "route=$label history=completed/session_closed error=null" ] \
  || fail "first session: $(result_of run1)"
import -window root -depth 8 rgba:"$work/root.rgba" || fail "import"
cmp -s "$work/frame.rgba" "$work/root.rgba" \
  || fail "the last frame differs from the root ($(stat -c %s "$work/frame.rgba") and $(stat -c %s "$work/root.rgba") bytes)"
grep -q ": selected $( [ "$mode" = direct ] && echo 'direct TLS' || echo 'AWS relay')\$" "$work/controller/logs/client.log" \
  || fail "no selection line in the log"
echo "$mode: $label, last frame equal to the root, completed/session_closed"
[ "$mode" = direct ] && exit 0

# 2. The controller's input closed mid-session.
start_host host2
start_controller run2
wait_for "$work/run2.out" "Received .* frames"
kill "$ctl_input"
wait "$ctl_pid"
wait "$host_pid"
[ "$(result_of run2)" = "route=$label history=interrupted/session_interrupted error=Launcher closed; remote session stopped" ] \
  || fail "stopped session: $(result_of run2)"
echo "relay: input closed mid-session, interrupted/session_interrupted"

# 3. A killed controller's row stays active until the next session's recovery.
start_host host3
start_controller run3
wait_for "$work/run3.out" "Received .* frames"
for _ in $(seq 100); do [ "$(history_statuses | tail -n 1)" = active ] && break; sleep 0.1; done
kill -9 "$ctl_pid"
wait "$ctl_pid" 2>/dev/null
kill "$ctl_input"
wait "$host_pid"
[ "$(history_statuses | tr '\n' ' ')" = "completed interrupted active " ] || fail "after the kill: $(history_statuses | tr '\n' ' ')"
start_host host4
start_controller run4 --max-frames 5
wait "$ctl_pid"
kill "$ctl_input"
wait "$host_pid"
[ "$(result_of run4)" = "route=$label history=completed/session_closed error=null" ] || fail "after the kill: $(result_of run4)"
[ "$(history_statuses | tr '\n' ' ')" = "completed interrupted interrupted completed " ] \
  || fail "recovery: $(history_statuses | tr '\n' ' ')"
echo "relay: a killed controller's row stayed active until the next session marked it interrupted"
