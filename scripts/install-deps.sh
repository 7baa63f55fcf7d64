#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing webgated needs.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
packages=(
  build-essential cmake ninja-build pkg-config git clang-format
  libfmt-dev nlohmann-json3-dev libtomlplusplus-dev libicu-dev
  libcurl4-openssl-dev libssl-dev libboost-dev libdw-dev libmicrohttpd-dev
  libprotobuf-dev protobuf-compiler libgtest-dev libgmock-dev libbenchmark-dev
  libipset-dev libnftnl-dev libmnl-dev libhiredis-dev
  ipset iptables nftables iproute2 util-linux procps python3 nodejs
  dpkg-dev adduser
  nginx-core nginx-dev curl
  strace
  clang-19 libclang-rt-19-dev
  chromium wrk caddy
  redis-server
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
