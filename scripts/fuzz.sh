#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer) in
# build/fuzz and runs each one on a scratch copy of its seed corpus for a bounded time.
# Fails when any target crashes, leaks, times out, runs out of memory or breaks one of its
# properties; the input that did it is kept under build/fuzz/artifacts/<target>/.
#
#   scripts/fuzz.sh [seconds-per-target]     default 20; raise it for a long run by hand
#
# FUZZ_JOBS sets the build's parallelism (default 2), FUZZ_PARALLEL the number of targets run
# at once (default 2), FUZZ_TARGETS a space-separated subset.
set -euo pipefail

seconds=${1:-20}
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds < 1)); then
  echo "usage: $0 [seconds-per-target]" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/fuzz

# clang-19 flags libstdc++ 12's own use of get_temporary_buffer (deprecated in C++20) inside
# std::stable_sort; that warning stays visible but is not an error. Every other warning is.
# -O1 with assertions on: what libFuzzer is meant to run, and under half the compile time
# of -O2 with the sanitizers, which matters more than speed in a short run; -g1 keeps the
# line tables that a crash report needs, without the full debug information.
CC=clang-19 CXX=clang++-19 cmake -S "$root" -B "$build" -G Ninja \
  -DWEBGATED_FUZZ=ON -DWEBGATED_TESTS=OFF -DWEBGATED_BENCH=OFF \
  -DWEBGATED_SANITIZE=address,undefined -DWEBGATED_WERROR=ON \
  -DCMAKE_BUILD_TYPE=Fuzz -DCMAKE_C_FLAGS_FUZZ="-O1 -g1" -DCMAKE_CXX_FLAGS_FUZZ="-O1 -g1" \
  -DCMAKE_CXX_FLAGS=-Wno-error=deprecated-declarations >/dev/null

if [[ -n ${FUZZ_TARGETS:-} ]]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  targets=()
  for source in "$root"/fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$source" .cpp)")
  done
fi
ninja -C "$build" -j"${FUZZ_JOBS:-2}" "${targets[@]}"

# The longest input each target is given: room for its largest seed and then some.
declare -A maxLen=(
  [firewall_iptables_fuzz]=16384
  [firewall_nftables_fuzz]=8192
  [config_ini_fuzz]=8192
  [challenge_template_fuzz]=8192
)

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# fuzz_one TARGET: one bounded run; its summary line goes to $scratch/TARGET.line, and the
# target's name to $scratch/failed when it failed. Always succeeds itself, so that the
# caller's wait sees no error.
fuzz_one() {
  local target=$1 result=ok runs cov ft
  local corpus=$scratch/$target artifacts=$build/artifacts/$target log=$scratch/$target.log
  mkdir -p "$corpus" "$artifacts"
  cp -r "$root/fuzz/corpus/$target/." "$corpus/"
  # -close_fd_mask=2: the low-level diagnostics of the decoders go to standard error at
  # every damaged input; libFuzzer keeps its own copy of it for its reports.
  # libFuzzer ends a timed run with _exit, so a target's own scratch directory (made under
  # TMPDIR) is not removed at exit; under $scratch it goes with the rest.
  if ! TMPDIR=$scratch "$build/fuzz/$target" "$corpus" -max_total_time="$seconds" \
      -max_len="${maxLen[$target]:-4096}" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=2 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" >"$log" 2>&1; then
    result=FAILED
    echo "$target" >>"$scratch/failed"
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1) || true
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2) || true
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2) || true
  printf '%-28s %10s %8s %8s %s\n' "$target" "${runs:-?}" "${cov:-?}" "${ft:-?}" "$result" \
    >"$scratch/$target.line"
}

# Each run is one process on one core: FUZZ_PARALLEL of them at once (default 2, the number
# of cores of the test machine), so that the stage takes its share of wall time, not the sum.
parallel=${FUZZ_PARALLEL:-2}
running=0
for target in "${targets[@]}"; do
  fuzz_one "$target" &
  running=$((running + 1))
  if ((running >= parallel)); then
    wait -n
    running=$((running - 1))
  fi
done
wait

failed=()
[[ -f $scratch/failed ]] && mapfile -t failed <"$scratch/failed"
printf '%-28s %10s %8s %8s %s\n' target runs cov ft result
for target in "${targets[@]}"; do
  cat "$scratch/$target.line"
done
for target in "${failed[@]}"; do
  echo "=== $target" >&2
  tail -n 60 "$scratch/$target.log" >&2
done

if ((${#failed[@]})); then
  echo "fuzzing failed: ${failed[*]} (inputs in $build/artifacts/)" >&2
  exit 1
fi
