#!/usr/bin/env bash
# Loads and abuses `tcapi serve` on loopback, each run bounded in time, and
# prints the figures the README quotes:
#   - 16 clients mixing loads and saves for 30 s (a save every 4th request),
#     then loads only: requests/s, p50/p99 per method, failures other than the
#     API's own refusals, lost saves, and the server's resident size;
#   - 256 idle and 64 slow-header connections (from 127.0.0.2-9) held open
#     while one client keeps loading: its p50/p99 (must stay under 100 ms);
#   - with --hostile: 15,000 malformed and hostile requests against the
#     AddressSanitizer + UndefinedBehaviorSanitizer build, then a clean stop.
#
#   bash scripts/serve-load.sh [--hostile] [--seconds N]
# Exits non-zero when any run fails its checks.
set -euo pipefail
cd "$(dirname "$0")/.."

hostile=0
seconds=30
while [ $# -gt 0 ]; do
  case "$1" in
    --hostile) hostile=1 ;;
    --seconds) seconds=$2; shift ;;
    *) echo "usage: $0 [--hostile] [--seconds N]" >&2; exit 2 ;;
  esac
  shift
done

bash scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target serve_load tcapi tc_module

echo "machine: $(nproc) CPUs,$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)," \
     "load average $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
build/release/bin/serve_load mixed "$seconds" 4 || status=1
build/release/bin/serve_load mixed "$seconds" 0 || status=1
build/release/bin/serve_load slow 20 || status=1
if [ "$hostile" -eq 1 ]; then
  cmake --preset asan >/dev/null
  cmake --build --preset asan -j "$jobs" --target tcapi tc_module
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TC_TCAPI="$PWD/build/asan/bin/tcapi" build/release/bin/serve_load hostile 15000 || status=1
fi
exit "$status"
