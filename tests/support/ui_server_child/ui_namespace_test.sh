#!/bin/bash
# ui_namespace_test.sh UI_SERVER_CHILD
# In a network namespace of its own with a second local address (10.79.0.1/24 on one end of a
# veth pair, both ends inside), the UI server answers on 127.0.0.1 only: the same port on
# 10.79.0.1 and on ::1 refuses. Traffic stays inside the namespace.
set -u
. "$(dirname "$0")/../netns/netns_lib.sh"
netns_enter "$@"
fail() { netns_fail "$@"; }
child=$1
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

ip link set lo up || fail "lo"
ip link add va type veth peer name vb || fail "veth pair"
ip addr add 10.79.0.1/24 dev va && ip link set va up && ip link set vb up || fail "second address"

# The back end's signaling origin is the default one on loopback, inside this namespace.
unset LOOMVIEW_SIGNALING_URL
export HOME=$work XDG_DATA_HOME=$work/xdg
"$child" "$work/data" > "$work/out" 2> "$work/err" &
pid=$!
for _ in $(seq 200); do
  [ -s "$work/out" ] && break
  sleep 0.05
done
url=$(head -n 1 "$work/out")
port=${url#http://127.0.0.1:}
port=${port%%/*}
[[ "$port" =~ ^[0-9]+$ ]] || fail "no page address: $url $(cat "$work/err")"

answer=$(timeout 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port &&
  printf 'GET / HTTP/1.1\r\nHost: 127.0.0.1:$port\r\nConnection: close\r\n\r\n' >&3 && head -n 1 <&3") \
  || fail "127.0.0.1:$port did not answer"
[[ "$answer" == "HTTP/1.1 200"* ]] || fail "127.0.0.1:$port answered $answer"
for address in 10.79.0.1 ::1; do
  if timeout 10 bash -c "exec 3<>/dev/tcp/$address/$port" 2> "$work/connect.err"; then
    fail "$address:$port took the connection"
  fi
  grep -q "Connection refused" "$work/connect.err" || fail "$address:$port: $(cat "$work/connect.err")"
done
kill -TERM "$pid"
wait "$pid" || fail "the server ended with $?"
pid=
echo "port $port: 127.0.0.1 answers; 10.79.0.1 and ::1 refuse"
