#!/usr/bin/env bash
# Runs the integration suites (tcapi, saving and listing through tcapi, the
# rule store) of the release build under valgrind memcheck, with every tcapi
# they start traced too; the system programs they and the platform run
# (rm, cp, mv, tc, ip, sh, ...) are not. Fails on any invalid read or write,
# any use of an uninitialised value and any byte definitely or indirectly
# lost, in any of those processes. One suite per core runs at a time.
#
#   bash scripts/memcheck.sh                   # all four suites, every test
#   bash scripts/memcheck.sh --short           # what CI runs (below)
#   bash scripts/memcheck.sh tcapi_test ...    # only the named suites
#
# Every process under valgrind costs about a second of start-up, so --short
# leaves out the tables that start tcapi over and over on the same path with
# a different refusal: the command line usage errors, the request
# precondition failures and all but two of the refused saves. The module's
# side of those is fuzzed in process under ASan and LSan (scripts/fuzz.sh).
#
# Logs, one per process: build/memcheck/<suite>.<pid>.log
set -euo pipefail
cd "$(dirname "$0")/.."

short=0
if [ "${1:-}" = "--short" ]; then
  short=1
  shift
fi
suites=("$@")
if [ ${#suites[@]} -eq 0 ]; then
  suites=(saving_tcapi_test tcapi_test rulestore_test)
fi

bash scripts/install-deps.sh valgrind

jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset release -DTC_WERROR=ON >/dev/null
cmake --build --preset release -j "$jobs" --target "${suites[@]}" tcapi tc_module \
  tcapi_test_module tcapi_test_module_null

logs=build/memcheck
rm -rf "$logs"
mkdir -p "$logs"
vg=(valgrind --tool=memcheck --error-exitcode=99 --leak-check=full
    --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect
    --track-origins=yes --trace-children=yes --child-silent-after-fork=yes
    --trace-children-skip='/bin/*,/usr/bin/*,/sbin/*,/usr/sbin/*')

# Tests --short leaves out. A renamed test is simply run again, never lost.
declare -A short_filter=(
  [tcapi_test]="-TcapiCall.ExitCodesAndPrintedAnswers"
)

run_suite() {
  local suite=$1 start=$SECONDS
  local args=(--gtest_brief=1)
  if [ "$short" -eq 1 ] && [ -n "${short_filter[$suite]:-}" ]; then
    args+=(--gtest_filter="${short_filter[$suite]}")
  fi
  if "${vg[@]}" --log-file="$logs/$suite.%p.log" "build/release/bin/$suite" "${args[@]}" \
      >"$logs/$suite.out" 2>&1; then
    echo "memcheck $suite: passed in $((SECONDS - start)) s"
  else
    echo "memcheck $suite: FAILED in $((SECONDS - start)) s" >&2
    tail -n 40 "$logs/$suite.out" >&2
    return 1
  fi
}

# Round-robin into one lane per core; the longest suites come first.
status=0
pids=()
for ((lane = 0; lane < jobs; lane++)); do
  (
    rc=0
    for ((i = lane; i < ${#suites[@]}; i += jobs)); do run_suite "${suites[$i]}" || rc=1; done
    exit $rc
  ) &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done

# A child's findings only reach its own exit status, which a test may not
# look at (a server that is stopped, a call that is expected to fail): read
# every process's summary. A process killed outright leaves none.
dirty=$(grep -l -E 'ERROR SUMMARY: [1-9]' "$logs"/*.log || true)
for f in $dirty; do
  echo "== $f" >&2
  grep -m 1 'Command:' "$f" >&2
  grep -A 25 -E '(Invalid (read|write|free)|uninitialised|definitely lost in|indirectly lost in)' \
    "$f" | head -n 80 >&2
  status=1
done
unfinished=$(grep -L 'ERROR SUMMARY' "$logs"/*.log | wc -l)
count=$(ls "$logs"/*.log | wc -l)
if [ "$status" -ne 0 ]; then
  echo "memcheck: FAILED (logs in $logs)" >&2
  exit 1
fi
echo "memcheck: ${#suites[@]} suites, $count processes, no error ($unfinished killed before a summary)"
