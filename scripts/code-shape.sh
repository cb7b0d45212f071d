#!/bin/sh
# Lists the production files over 800 lines and the functions over 60 lines
# of code (blank and comment-only lines not counted), the two figures a
# reviewer checks before a reader grows another branch.
# Needs Universal Ctags. Usage: scripts/code-shape.sh [LINES_PER_FILE] [LINES_PER_FUNCTION]
set -eu
cd "$(dirname "$0")/.."
file_limit=${1:-800}
function_limit=${2:-60}
sources=$(git ls-files '*.cpp' '*.h' | grep -v -e '^tests/' -e '^bench/' -e '^examples/' -e '^fuzz/')
echo "files over $file_limit lines:"
# shellcheck disable=SC2086
wc -l $sources | awk -v n="$file_limit" '$2 != "total" && $1 > n { printf "  %5d %s\n", $1, $2 }' | sort -rn
echo "functions over $function_limit lines of code:"
# shellcheck disable=SC2086
ctags -x --_xformat='%{input} %{line} %{end} %{name}' --kinds-C++=f --language-force=C++ $sources 2>/dev/null |
    while read -r file first last name; do
        [ "$last" -gt $((first + function_limit)) ] || continue
        code=$(sed -n "${first},${last}p" "$file" | grep -cv -e '^[[:space:]]*$' -e '^[[:space:]]*//')
        [ "$code" -gt "$function_limit" ] && printf '  %5d %s:%s %s\n' "$code" "$file" "$first" "$name"
    done | sort -rn
