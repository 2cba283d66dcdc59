#!/usr/bin/env bash
# Formats the C++ sources with the root .clang-format, or with --check
# reports each file that differs from it and fails.
#
#   format.sh           rewrite every tracked .cpp and .h file in place
#   format.sh --check   change nothing; exit 1 when a file is not formatted
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
clang_format=${CLANG_FORMAT:-clang-format}
command -v "$clang_format" >/dev/null || clang_format=clang-format-14

mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [[ ${1:-} == --check ]]; then
  bad=0
  for f in "${files[@]}"; do
    if ! "$clang_format" --dry-run -Werror "$f" >/dev/null 2>&1; then
      echo "format: $f differs from .clang-format (scripts/format.sh fixes it)" >&2
      bad=1
    fi
  done
  ((bad == 0)) && echo "format: ${#files[@]} files formatted"
  exit "$bad"
fi
"$clang_format" -i "${files[@]}"
