#!/usr/bin/env bash
# Prints the non-blank lines of the tests against those of the product, and
# their ratio. A report only: it always exits 0. Test data under tests/*/testdata,
# npm lock files and node_modules count in neither.
cd "$(dirname "$0")/.." || exit 0

count() {
  git ls-files -- "$@" |
    grep -v -e '^tests/[^/]*/testdata/' -e 'package-lock\.json$' -e '/node_modules/' |
    while IFS= read -r f; do [ -f "$f" ] && grep -cv '^[[:space:]]*$' "$f"; done |
    awk '{s += $1} END {print s + 0}'
}

tests=$(count tests)
product=$(count module validation listing saving platform host web)
awk -v t="$tests" -v p="$product" 'BEGIN {
  printf "test lines: tests %d, product %d, ratio %.0f %%\n", t, p, p ? 100 * t / p : 0
}'
exit 0
