#!/bin/bash
# netns_test.sh ROUTE_PIPE
# Namespace A (10.77.0.1/24, with a default route) holds the host; namespace B (10.77.0.2/24, no
# default route) the controller; one veth pair joins them.
set -u
. "$(dirname "$0")/netns_lib.sh"
netns_enter "$@"
pipe=$1
work=$(mktemp -d)
cleanup() {
  [ -n "${netns_b_pid:-}" ] && kill "$netns_b_pid" 2>/dev/null
  jobs -p | xargs -r kill 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { netns_fail "$@"; }
netns_pair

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
