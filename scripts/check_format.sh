#!/usr/bin/env bash
# Format check: every C++ file of the project is as clang-format leaves it
# under .clang-format.  `clang-format -i FILE` puts a file right.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(git ls-files '*.cc' '*.h' 2>/dev/null || find src fuzz bench -name '*.cc' -o -name '*.h')
clang-format --dry-run --Werror "${files[@]}"
echo "format: ${#files[@]} files as clang-format leaves them"
