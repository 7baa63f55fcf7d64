#!/usr/bin/env bash
# Runs one kernel test binary as root inside a private network namespace made for it, so
# that the sets and firewall rules it creates never touch the host's.
set -u
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: kernel tests need root to make a private network namespace" >&2
  exit 77
fi
exec unshare --net -- sh -c 'ip link set lo up 2>/dev/null; exec "$@"' sh "$@"
