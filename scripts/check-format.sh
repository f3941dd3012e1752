#!/usr/bin/env bash
# Fails when a source file differs from the project's clang-format style.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
mapfile -t files < <(git ls-files -co --exclude-standard -- '*.cpp' '*.h' | grep -v '^build')
[ ${#files[@]} -eq 0 ] || clang-format --dry-run --Werror "${files[@]}"
