#!/usr/bin/env bash
# Installs what the build and the tests need, builds with warnings as errors and runs every
# test. Kernel tests need root: each runs inside a private network namespace of its own.
#
#   scripts/test.sh [--quick] [ctest arguments...]
#
# --quick: the build's packages, the build and the unit tests (ctest label unit) only.
# Without it, the full run: unit and kernel tests, the format check, the scripts' end-to-end
# tests, the package, the error reports, the sanitizer builds and the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
if [ "${1:-}" = --quick ]; then
  quick=1
  shift
fi

# run_skippable COMMAND...: 77 means the command skipped itself for want of root. Only a run
# without root may skip; as root a skip fails the run like any other failure.
run_skippable() {
  local status=0
  "$@" || status=$?
  if [ "$status" -eq 77 ]; then
    if [ "$(id -u)" -ne 0 ]; then
      return 0
    fi
    echo "FAIL: $* skipped although run as root" >&2
  fi
  return "$status"
}

bash scripts/install-deps.sh
[ $quick = 1 ] || bash scripts/install-test-deps.sh
cmake -S . -B build/ci -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWEBGATED_WERROR=ON
cmake --build build/ci -j2
if [ $quick = 1 ]; then
  exec ctest --test-dir build/ci --output-on-failure -j2 -L unit "$@"
fi

ctest --test-dir build/ci --output-on-failure -j2 "$@"
bash scripts/check-format.sh
build/ci/bench/daemon_load_bench --smoke  # keeps the load benchmark running; asserts no speed
run_skippable bash scripts/test-nginx.sh build/ci
run_skippable bash scripts/test-forward-auth.sh build/ci
run_skippable bash scripts/test-browser.sh build/ci
run_skippable bash scripts/test-cluster.sh build/ci
bash scripts/test-package.sh build/ci
run_skippable bash scripts/test-sentry.sh
# The unit and kernel tests again under ASan+UBSan and under TSan, then every fuzz target
# for a short bounded run: each in a build directory of its own.
bash scripts/test-sanitizers.sh
bash scripts/fuzz.sh 20
