#!/usr/bin/env bash
# Installs the Debian 12 packages that building webgated (the default configuration, tests and
# benchmarks included), packaging it and running it (scripts/demo.sh) need. The programs that
# only the test run uses come from scripts/install-test-deps.sh.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
packages=(
  build-essential cmake ninja-build pkg-config git
  libfmt-dev nlohmann-json3-dev libtomlplusplus-dev libicu-dev
  libcurl4-openssl-dev libssl-dev libboost-dev libdw-dev libmicrohttpd-dev libhiredis-dev
  # Built with the tests and benchmarks: GoogleTest, Google Benchmark, the independent codecs
  # that the tests check ours against (libprotobuf, libnftnl), libipset for a benchmark.
  libprotobuf-dev protobuf-compiler libgtest-dev libgmock-dev libbenchmark-dev
  libipset-dev libnftnl-dev libmnl-dev
  # Running: kernel sets, a private network namespace (unshare) and its loopback, and curl to
  # ask the metrics and forward-auth endpoints.
  ipset iproute2 util-linux python3 curl
  # Packaging.
  dpkg-dev adduser
)
if ! dpkg -s "${packages[@]}" >/dev/null 2>&1; then
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${packages[@]}"
fi
