#!/usr/bin/env bash
# Runs one kernel test binary as root inside a private network namespace made for it, so
# that the sets and firewall rules it creates never touch the host's.
#
# Without root the test is skipped (77, which ctest reports as skipped). As root nothing may
# be skipped: a binary that exits 77 or a test inside it that skips fails the run, since a
# root run is the one that must prove these tests.
set -u
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: kernel tests need root to make a private network namespace" >&2
  exit 77
fi
report=$(mktemp --suffix=.xml)
trap 'rm -f "$report"' EXIT
status=0
GTEST_OUTPUT="xml:$report" unshare --net -- sh -c 'ip link set lo up 2>/dev/null; exec "$@"' \
  sh "$@" || status=$?
if [ "$status" -eq 77 ]; then
  echo "FAIL: $1 skipped itself although run as root" >&2
  exit 1
fi
if [ "$status" -eq 0 ] && grep -q 'result="skipped"' "$report"; then
  echo "FAIL: tests skipped although run as root:" >&2
  grep -o '<testcase name="[^"]*"[^>]*result="skipped"[^>]*classname="[^"]*"' "$report" |
    sed 's/<testcase name="\([^"]*\)".*classname="\([^"]*\)"/  \2.\1/' >&2
  exit 1
fi
exit "$status"
