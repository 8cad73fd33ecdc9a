#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz preset: clang, AddressSanitizer,
# UndefinedBehaviorSanitizer, leak detection; build/fuzz) and runs each for
# SECONDS (default 60), one per core at a time, starting from its seeds in
# fuzz/corpus/<target>.
# A crash, a leak, a timeout or a sanitizer report fails the run; the input
# that did it is kept in build/fuzz/artifacts/ (replay it by passing the file
# to the target; once fixed, add it to fuzz/corpus/<target>/ as a regression
# case). New inputs found on the way go to a scratch directory, not the seeds.
#
#   bash scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
targets=(rulefile ports request tcstats)

bash scripts/install-deps.sh clang-14 libfuzzer-14-dev

jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset fuzz -DTC_WERROR=ON
cmake --build --preset fuzz -j "$jobs" --target "${targets[@]/%/_fuzz}"

scratch=$(mktemp -d /tmp/tc-fuzz-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

fuzz_one() {
  local t=$1
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$artifacts/$t-")
  if [ -f "fuzz/$t.dict" ]; then args+=(-dict="fuzz/$t.dict"); fi
  mkdir -p "$scratch/$t"
  local log="$scratch/$t.log"
  # TMPDIR: the request target's appliance root lives there.
  if TMPDIR="$scratch" "build/fuzz/bin/${t}_fuzz" "${args[@]}" "$scratch/$t" "fuzz/corpus/$t" \
      >"$log" 2>&1; then
    echo "fuzz $t: $(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1)"
  else
    echo "fuzz $t: FAILED" >&2
    tail -n 60 "$log" >&2
    return 1
  fi
}

# One lane per core, each running its share of the targets in turn.
status=0
pids=()
for ((lane = 0; lane < jobs; lane++)); do
  (
    rc=0
    for ((i = lane; i < ${#targets[@]}; i += jobs)); do fuzz_one "${targets[$i]}" || rc=1; done
    exit $rc
  ) &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done

if [ "$status" -ne 0 ]; then
  echo "fuzz: FAILED (inputs in $artifacts)" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets, ${seconds}s each, no finding"
