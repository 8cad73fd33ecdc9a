#!/usr/bin/env bash
# The rule editor page's tests: its rule logic under `node --test`, then the
# page in headless Chromium (Debian's chromium, driven by playwright-core from
# npm, no browser download) against `tcapi serve` of a build. Installs
# chromium, and node and npm when missing; the build must exist already.
#
#   bash scripts/test-browser.sh [BUILD_DIR]     (default: build/release)
set -euo pipefail
cd "$(dirname "$0")/.."

build=$(realpath "${1:-build/release}")
extra=(chromium)
command -v node >/dev/null || extra+=(nodejs)
command -v npm >/dev/null || extra+=(npm)
bash scripts/install-deps.sh "${extra[@]}"

node --test tests/browser/rules.test.js
if [[ ! -d tests/browser/node_modules/playwright-core ]]; then
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
fi
TCAPI="$build/bin/tcapi" node --test tests/browser/page.test.js
