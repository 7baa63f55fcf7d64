#!/usr/bin/env bash
# Checks that every C++ file of the project is formatted as the repository's .clang-format says:
# src/, tests/, bench/ and fuzz/. The nginx module (nginx/) follows nginx's own style and is
# not checked. Lists each file that differs and fails; --fix formats them in place instead.
#
#   scripts/check-format.sh [--fix]
set -euo pipefail
cd "$(dirname "$0")/.."
fix=0
case "${1:-}" in
  --fix) fix=1 ;;
  "") ;;
  *) echo "usage: $0 [--fix]" >&2; exit 2 ;;
esac
command -v clang-format >/dev/null || {
  echo "FAIL: clang-format is not installed (scripts/install-test-deps.sh)" >&2
  exit 1
}
mapfile -t files < <(git ls-files -- 'src/*' 'tests/*' 'bench/*' 'fuzz/*' |
  grep -E '\.(c|cc|cpp|h|hpp)$')
if [ $fix = 1 ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
# One clang-format for all files: each difference is reported as "<file>:<line>:<col>: ...".
mapfile -t unformatted < <(clang-format --dry-run "${files[@]}" 2>&1 |
  sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: .*-Wclang-format-violations.*/\1/p' | sort -u)
if ((${#unformatted[@]})); then
  echo "FAIL: not formatted as .clang-format says (scripts/check-format.sh --fix formats them):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
echo "format: ${#files[@]} files checked"
