#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite twice:
# the release build and the AddressSanitizer + UndefinedBehaviorSanitizer build,
# both with warnings as errors; then memcheck, fuzzing and the 32-bit ARM
# build (below). Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
for preset in release asan; do
  echo "== $preset"
  cmake --preset "$preset" -DTC_WERROR=ON
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

echo "== durability"
bash scripts/crash-test.sh -n 40 -t build/release/bin/tcapi
bash scripts/multiproc-test.sh -p 4 -d 10 -t build/release/bin/tcapi
# The Debian package of the release build: lintian, file list, a scratch install.
bash scripts/package.sh build/release
bash scripts/test-browser.sh build/release  # the page, in headless Chromium
# Beyond the suites: memcheck of the integration suites on the release build
# (its short form), every fuzz target for 20 s, and the cross build for 32-bit
# ARM with the unit and integration suites under qemu-arm. README, "Proof on
# 32-bit ARM, under fuzzing and under memcheck", has the long forms.
bash scripts/memcheck.sh --short
bash scripts/fuzz.sh 20
bash scripts/test-armhf.sh
bash scripts/count-test-lines.sh  # tests against product, in non-blank lines
