#!/bin/bash
# netns_test.sh ROUTE_PIPE
# Namespace A (10.77.0.1/24, with a default route) holds the host; namespace B (10.77.0.2/24, no
# default route) the controller; one veth pair joins them. Traffic stays inside the two.
set -u
skip() {
  echo "skipped: direct-route namespaces need root, unshare and ip"
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
if [ "${1:-}" != --inside ]; then
  [ "$(id -u)" = 0 ] || skip
  command -v unshare >/dev/null && command -v ip >/dev/null && command -v nsenter >/dev/null || skip
  unshare --net true 2>/dev/null || skip
  exec unshare --net -- "$0" --inside "$@"
fi
pipe=$2
work=$(mktemp -d)
b_pid=
cleanup() {
  [ -n "$b_pid" ] && kill "$b_pid" 2>/dev/null
  jobs -p | xargs -r kill 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# This shell is namespace A; B belongs to a process of its own.
unshare --net sleep 600 &
b_pid=$!
for _ in $(seq 100); do
  [ "$(readlink /proc/$b_pid/ns/net 2>/dev/null)" != "$(readlink /proc/self/ns/net)" ] && break
  sleep 0.05
done
in_b() { nsenter -t "$b_pid" -n "$@"; }
ip link set lo up || fail "lo in A"
ip link add va type veth peer name vb netns "$b_pid" || fail "veth pair"
ip addr add 10.77.0.1/24 dev va && ip link set va up && ip route add default dev va || fail "A's address"
in_b ip link set lo up && in_b ip addr add 10.77.0.2/24 dev vb && in_b ip link set vb up || fail "B's address"

probe_a=$("$pipe" probe 5000)
[ "$probe_a" = "10.77.0.1:5000" ] || fail "probe in A gave $probe_a"
probe_b=$(in_b "$pipe" probe 5000)
[ "$probe_b" = "none" ] || fail "probe in B gave $probe_b"

head -c 16M /dev/urandom > "$work/there"
head -c 16M /dev/urandom > "$work/back"
"$pipe" direct-host "$work/tls" 0.0.0.0:0 < "$work/back" > "$work/at_host" 2> "$work/host.err" &
host_pid=$!
for _ in $(seq 200); do
  grep -q '"endpoints"' "$work/host.err" 2>/dev/null && break
  sleep 0.05
done
head -n 1 "$work/host.err" > "$work/offer.json"
grep -q '"10\.77\.0\.1:' "$work/offer.json" || fail "offer $(cat "$work/offer.json")"
in_b "$pipe" direct "$work/offer.json" "$work/tls/host-cert.der" < "$work/there" > "$work/at_controller" \
  || fail "controller: $?"
wait "$host_pid" || fail "host: $(cat "$work/host.err")"
cmp -s "$work/there" "$work/at_host" || fail "controller to host bytes differ"
cmp -s "$work/back" "$work/at_controller" || fail "host to controller bytes differ ($(stat -c %s "$work/at_controller") bytes)"
echo "16 MiB each way across namespaces A and B"
