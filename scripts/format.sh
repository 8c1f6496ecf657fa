#!/usr/bin/env bash
# Every C++ source in the checked-in .clang-format style.
#   scripts/format.sh          rewrites the files that differ
#   scripts/format.sh --check  lists them and fails, changing nothing (the suite runs this)
# The style is that of clang-format 14 (Debian 12's); another version may
# place a few lines differently.
set -euo pipefail
cd "$(dirname "$0")/.."
tool=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$tool" ]; then
  echo "scripts/format.sh: clang-format-14 is missing (scripts/deps.sh installs it)" >&2
  exit 1
fi
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.c')
if [ "${1:-}" = "--check" ]; then
  # clang-format names each file and line that differs.
  if out=$(printf '%s\0' "${files[@]}" |
    xargs -0 -n 16 -P "$(nproc)" "$tool" --dry-run --Werror 2>&1); then
    echo "format: ${#files[@]} files in the checked-in style"
    exit 0
  fi
  grep -m 40 'error:' <<<"$out" >&2 || printf '%s\n' "$out" >&2
  echo "format: files above differ from the checked-in style (scripts/format.sh rewrites them)" >&2
  exit 1
else
  "$tool" -i "${files[@]}"
fi
