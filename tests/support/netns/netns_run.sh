#!/bin/bash
# netns_run.sh TEST_BINARY SUITE
# Runs each test of the Google Test suite in a process of its own inside namespace A (10.77.0.1,
# default route; namespace B at 10.77.0.2 on the other end of its veth pair).
set -u
. "$(dirname "$0")/netns_lib.sh"
netns_enter "$@"
binary=$1
suite=$2
trap '[ -n "${netns_b_pid:-}" ] && kill "$netns_b_pid" 2>/dev/null' EXIT
netns_pair
tests=$("$binary" --gtest_list_tests --gtest_filter="$suite.*" | sed -n 's/^  \([^ ]*\).*/\1/p')
[ -n "$tests" ] || netns_fail "no tests in $suite"
status=0
for t in $tests; do
  "$binary" --gtest_filter="$suite.$t" || status=1
done
exit $status
