#!/usr/bin/env bash
# Builds the unit and kernel tests under AddressSanitizer + UndefinedBehaviorSanitizer
# (build/asan) and under ThreadSanitizer (build/tsan), and runs them with ctest. Kernel tests
# run as root in private network namespaces through tests/kernel/in-netns.sh, as in the plain
# run. Any sanitizer report fails the run, including one from a program a test starts (the
# daemon, gatecheck) whose exit status the test may not look at: every report is written to a
# log directory and the run fails when that directory is not empty afterwards.
#
#   scripts/test-sanitizers.sh [asan] [tsan] [-- ctest arguments...]
#
# Without a name both run. WEBGATED_SANITIZER_JOBS sets the build and test parallelism (2).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

which=()
while [ $# -gt 0 ]; do
  case "$1" in
    asan | tsan) which+=("$1") ;;
    --) shift; break ;;
    *) echo "usage: $0 [asan] [tsan] [-- ctest arguments...]" >&2; exit 2 ;;
  esac
  shift
done
[ ${#which[@]} -gt 0 ] || which=(asan tsan)
jobs=${WEBGATED_SANITIZER_JOBS:-2}

# The daemon's load tests shrink their connection and request counts by this factor: TSan
# slows synchronisation-heavy code 5-15 times, and the counts are there for load, not for
# coverage; a smaller load still crosses every code path and every thread.
tsan_env=(WEBGATE_FAULT_SCALE="${WEBGATE_FAULT_SCALE:-0.2}")

run() {
  local name=$1 sanitize=$2 flags=$3
  shift 3
  local dir=build/$name logs
  logs=$root/build/$name-reports
  local started=$SECONDS
  # -O1 -g1: the optimisation the sanitizers are documented for, and line tables enough for
  # symbolised reports, at about half the compile time of -O2 -g, which dominates these
  # stages; NDEBUG as in the plain build, so that the same code is tested. No benchmarks.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DWEBGATED_WERROR=ON \
        -DCMAKE_C_FLAGS_SANITIZE="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_SANITIZE="-O1 -g1 -DNDEBUG" \
        -DWEBGATED_BENCH=OFF -DWEBGATED_TESTS=ON -DWEBGATED_SANITIZE="$sanitize" \
        -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" >/dev/null || return 1
  # The caller's `|| failed=1` turns off errexit in here: every step checks its own status.
  cmake --build "$dir" -j"$jobs" || return 1
  local built=$SECONDS
  rm -rf "$logs" && mkdir -p "$logs" || return 1

  local status=0
  # Options common to every run: reports go to files (see above) with symbolised stacks.
  local common="log_path=$logs/report:print_stacktrace=1:symbolize=1"
  # A suppression file only for findings inside system libraries; each entry says why.
  local supp=$root/tests/sanitizers/$name.supp lsupp=$root/tests/sanitizers/lsan.supp
  [ -f "$supp" ] && common="$common:suppressions=$supp"
  if [ "$name" = asan ]; then
    env ASAN_OPTIONS="$common:detect_leaks=1:halt_on_error=1:abort_on_error=0:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1" \
        LSAN_OPTIONS="$([ -f "$lsupp" ] && echo "suppressions=$lsupp:")print_suppressions=0" \
        UBSAN_OPTIONS="$common:halt_on_error=1" \
        ctest --test-dir "$dir" --output-on-failure -j"$jobs" "$@" || status=$?
  else
    env TSAN_OPTIONS="$common:halt_on_error=1:second_deadlock_stack=1" \
        "${tsan_env[@]}" \
        ctest --test-dir "$dir" --output-on-failure -j"$jobs" "$@" || status=$?
  fi

  local reports
  reports=$(find "$logs" -type f | sort)
  if [ -n "$reports" ]; then
    for f in $reports; do
      echo "=== $name sanitizer report ${f#"$root"/}"
      cat "$f"
    done
    echo "FAIL: $name: sanitizer reports above" >&2
    status=1
  fi
  echo "$name: build $((built - started)) s, tests $((SECONDS - built)) s, status $status"
  return $status
}

failed=0
for name in "${which[@]}"; do
  case "$name" in
    # GCC 12 under ASan warns maybe-uninitialized inside libstdc++'s std::regex and
    # std::function (false positives of the instrumented code): shown, not fatal.
    asan) run asan address,undefined "-fno-sanitize-recover=all -Wno-error=maybe-uninitialized" "$@" || failed=1 ;;
    tsan) run tsan thread "" "$@" || failed=1 ;;
  esac
done
exit $failed
