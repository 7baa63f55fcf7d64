#!/usr/bin/env bash
# Installs what the build needs, builds with warnings as errors and runs every test.
# Kernel tests need root: each runs inside a private network namespace of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/ci -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWEBGATED_WERROR=ON
cmake --build build/ci -j2
ctest --test-dir build/ci --output-on-failure -j2 "$@"
build/ci/bench/daemon_load_bench --smoke  # keeps the load benchmark running; asserts no speed
bash scripts/test-nginx.sh build/ci || [ $? -eq 77 ]  # 77: skipped without root
bash scripts/test-forward-auth.sh build/ci || [ $? -eq 77 ]  # 77: skipped without root
bash scripts/test-browser.sh build/ci || [ $? -eq 77 ]  # 77: skipped without root
bash scripts/test-cluster.sh build/ci || [ $? -eq 77 ]  # 77: skipped without root
bash scripts/test-package.sh build/ci
bash scripts/test-sentry.sh || [ $? -eq 77 ]  # 77: skipped without root
# The unit and kernel tests again under ASan+UBSan and under TSan, then every fuzz target
# for a short bounded run: each in a build directory of its own.
bash scripts/test-sanitizers.sh
bash scripts/fuzz.sh 20
