#!/usr/bin/env bash
# Formats the tracked C++ files with clang-format-14 and the project's .clang-format.
#   tools/format.sh          rewrite the files in place
#   tools/format.sh --check  change nothing; list the files that differ, exit 1 if any do
set -euo pipefail
cd "$(dirname "$0")/.."
check=0
case "${1:-}" in
  --check) check=1 ;;
  "") ;;
  *) echo "usage: tools/format.sh [--check]" >&2; exit 2 ;;
esac
command -v clang-format-14 >/dev/null || { echo "clang-format-14 is missing (tools/bootstrap.sh installs it)" >&2; exit 2; }
mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.h')
if (( check == 0 )); then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P 4 clang-format-14 -i --style=file
  exit 0
fi
differ=0
for f in "${files[@]}"; do
  if ! clang-format-14 --style=file --dry-run -Werror "$f" >/dev/null 2>&1; then
    echo "$f"
    differ=1
  fi
done
exit "$differ"
