# Sourced by tests that need network namespaces of their own.
#   netns_enter "$@"   re-runs the calling script in a new network namespace (A), or exits 77
#                      (ctest SKIP) with the reason when that is not possible here
#   netns_fail TEXT    ends the test as failed with the reason
#   netns_pair         in A: lo up, one veth pair to a second namespace B held by a process of its
#                      own ($netns_b_pid), A 10.77.0.1/24 with a default route, B 10.77.0.2/24
#   in_b CMD...        runs CMD in B
# Traffic stays inside the namespaces the test made.
netns_skip() {
  echo "skipped: network namespace tests need root, unshare, nsenter and ip"
  exit 77
}

netns_enter() {
  [ "${LOOMVIEW_NETNS_A:-}" = 1 ] && return 0
  [ "$(id -u)" = 0 ] || netns_skip
  command -v unshare >/dev/null && command -v ip >/dev/null && command -v nsenter >/dev/null || netns_skip
  unshare --net true 2>/dev/null || netns_skip
  LOOMVIEW_NETNS_A=1 exec unshare --net -- "$0" "$@"
}

netns_fail() {
  echo "FAIL: $*" >&2
  exit 1
}

netns_pair() {
  unshare --net sleep 3600 &
  netns_b_pid=$!
  for _ in $(seq 100); do
    [ "$(readlink /proc/$netns_b_pid/ns/net 2>/dev/null)" != "$(readlink /proc/self/ns/net)" ] && break
    sleep 0.05
  done
  ip link set lo up || netns_fail "lo in A"
  ip link add va type veth peer name vb netns "$netns_b_pid" || netns_fail "veth pair"
  ip addr add 10.77.0.1/24 dev va && ip link set va up && ip route add default dev va || netns_fail "A's address"
  in_b ip link set lo up && in_b ip addr add 10.77.0.2/24 dev vb && in_b ip link set vb up || netns_fail "B's address"
}

in_b() { nsenter -t "$netns_b_pid" -n "$@"; }
