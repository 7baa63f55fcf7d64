#!/usr/bin/env bash
# Installs the Debian 12 packages that only the test run needs, on top of those of
# scripts/install-deps.sh: the programs the kernel tests and the test scripts run, the fuzzing
# compiler, and the format check.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
packages=(
  clang-format
  # Firewall rules of the kernel tests; node runs the splash page's script in the unit tests.
  iptables nftables procps nodejs
  # scripts/test-nginx.sh, test-forward-auth.sh, test-cluster.sh, test-browser.sh, bench-*.sh.
  nginx-core nginx-dev chromium wrk caddy redis-server
  # The load benchmark counts system calls under strace.
  strace
  # scripts/fuzz.sh: libFuzzer comes with clang's runtime.
  clang-19 libclang-rt-19-dev
)
# The browser test installs its driver with npm; NodeSource's nodejs carries npm itself,
# Debian's does not.
command -v npm >/dev/null || packages+=(npm)
# The tests start redis-server themselves inside their namespaces; the system service that the
# package brings is neither needed nor wanted (policy-rc.d keeps container images from
# starting it).
if ! dpkg -s "${packages[@]}" >/dev/null 2>&1; then
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${packages[@]}"
fi
