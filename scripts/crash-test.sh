#!/usr/bin/env bash
# Kills `tcapi call ... save` with SIGKILL at random moments and checks, after
# every kill, that the live rule directory holds exactly the old or the new
# rule set; then recovers (a load, then init-root) and checks again that the
# rules are whole and nothing of the interrupted save is left.
#
# The commit moves rule files under a journal, so after a kill the live
# directory may mix old and new files only while the journal's marker is
# there; the load that follows must complete it. Half of the runs use a plain
# directory tree; when run as root, the other half run in a mount namespace
# of their own with the layout of a hardened service: etc/ read-only, etc/tc
# and etc/tc_tmp writable bind mounts.
#
# Then, as root, a short check of a hardened service's mounts while saves run
# outside its mount namespace: a process keeps etc/tc and etc/tc_tmp bind
# mounted in a namespace of its own, saves outside and inside it alternate,
# and every one must succeed with the mounts still in place (renaming or
# removing a directory that is a mount point elsewhere detaches that mount).
#
#   scripts/crash-test.sh [-n RUNS] [-t TCAPI]     (default: 300 runs)
# Prints "N passed, M failed" and exits non-zero on any failure.
set -euo pipefail
self="$(realpath "${BASH_SOURCE[0]}")"
cd "$(dirname "$self")/.."

runs=300
tcapi=build/release/bin/tcapi
layout=both
totals=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    -n) runs="$2"; shift 2 ;;
    -t) tcapi="$2"; shift 2 ;;
    --layout) layout="$2"; shift 2 ;;    # plain | mounts | namespace (internal)
    --totals) totals="$2"; shift 2 ;;    # file for the totals (internal)
    *) echo "usage: $0 [-n RUNS] [-t TCAPI]" >&2; exit 2 ;;
  esac
done
tcapi="$(realpath "$tcapi")"
[[ -x "$tcapi" ]] || { echo "crash-test: no tcapi at $tcapi (build it first)" >&2; exit 2; }

rules_api=ORVI.Core.Network.TrafficControl.Rules
router_api=ORVI.Core.Network.TrafficControl.RouterRules

# Rule set i: i+1 rules with ports of their own.
rule_set() {
  local i=$1 out="" k
  for ((k = 0; k <= i; k++)); do
    out+="${out:+,}{\"enabled\":true,\"protocol\":\"tcp\",\"minrate\":$((10 + k)),\"maxrate\":$((100 + i)),"
    out+="\"port_type\":\"SELF\",\"port_num\":\"$((1000 * (i + 1) + k))\",\"port_direction\":\"dest\"}"
  done
  echo "[$out]"
}

# The rule set: every rule file of the live directory with its bytes.
rules_print() {
  [[ -d $1/etc/tc ]] || { echo missing; return; }
  (cd "$1/etc/tc" && find . -maxdepth 1 -name '*.rules' -type f -print0 | sort -z | xargs -0 -r sha256sum) | sha256sum | cut -c1-16
}
# Everything in the live directory, rule files or not.
all_print() {
  [[ -d $1/etc/tc ]] || { echo missing; return; }
  (cd "$1/etc/tc" && find . -mindepth 1 -print0 | sort -z | xargs -0 -r ls -ld --time-style=+ | awk '{print $1, $NF}'; rules_print "$1") | sha256sum | cut -c1-16
}

call() { "$tcapi" call "$@" --quiet; }

run_layout() {
  local name=$1 count=$2
  root=$(mktemp -d /tmp/crash-test.XXXXXX)  # global: the exit trap removes it
  trap 'umount -R "$root/etc" 2>/dev/null || true; rm -rf "$root"' EXIT
  "$tcapi" init-root "$root" --demo >/dev/null
  if [[ $name == mounts ]]; then
    mkdir -p "$root/etc/tc_tmp"
    mount --bind "$root/etc" "$root/etc"
    mount -o remount,bind,ro "$root/etc"
    for d in tc tc_tmp; do
      mount --bind "$root/etc/$d" "$root/etc/$d"
      mount -o remount,bind,rw "$root/etc/$d"
    done
    if touch "$root/etc/probe" 2>/dev/null; then echo "crash-test: etc is not read-only" >&2; exit 2; fi
  fi
  # An adapter that no save of the test touches: it must survive every kill.
  call "$rules_api" save "{\"adapter\":\"eth1\",\"rules\":$(rule_set 5)}" --root "$root" >/dev/null

  local -a sets rules_fp all_fp loads
  local i start total_us=0
  for i in 0 1 2 3; do
    sets[i]="{\"direction\":\"download\",\"rules\":$(rule_set "$i")}"
    start=$(date +%s%N)
    call "$router_api" save "${sets[i]}" --root "$root" >/dev/null
    total_us=$((total_us + ($(date +%s%N) - start) / 1000))
    rules_fp[i]=$(rules_print "$root")
    all_fp[i]=$(all_print "$root")
    loads[i]=$(call "$router_api" load '{"direction":"download"}' --root "$root")
  done
  local save_us=$((total_us / 4)) cur=3 delay next pid status fp state passed=0 failed=0
  local killed=0 completed=0 pending=0
  for ((run = 1; run <= count; run++)); do
    next=$(((cur + 1 + RANDOM % 3) % 4))
    "$tcapi" call "$router_api" save "${sets[next]}" --root "$root" --quiet >/dev/null 2>&1 &
    pid=$!
    # A moment anywhere in the save, start-up included.
    delay=$(((RANDOM * 32768 + RANDOM) % (save_us * 11 / 10 + 1)))
    sleep "$(printf '%d.%06d' $((delay / 1000000)) $((delay % 1000000)))"
    kill -KILL "$pid" 2>/dev/null || true
    status=0
    wait "$pid" 2>/dev/null || status=$?
    if [[ $status -eq 137 ]]; then killed=$((killed + 1)); fi
    local why=""
    # Right after the kill: the old set or the new one; file by file, a
    # commit that began may be half done only with its journal in place.
    fp=$(rules_print "$root")
    if [[ $fp == "${rules_fp[cur]}" ]]; then state=$cur
    elif [[ $fp == "${rules_fp[next]}" ]]; then state=$next
    elif [[ -e $root/etc/tc_tmp/.commit-pending ]]; then state=pending; pending=$((pending + 1))
    else state=bad; why="live rules neither old nor new after the kill"
    fi
    # A load recovers what it must and answers the old or the new set.
    if [[ -z $why ]]; then
      local answer
      if ! answer=$(call "$router_api" load '{"direction":"download"}' --root "$root"); then
        why="load failed after the kill: $answer"
      elif [[ $answer == "${loads[cur]}" && $(rules_print "$root") == "${rules_fp[cur]}" ]]; then
        state=$cur
      elif [[ $answer == "${loads[next]}" && $(rules_print "$root") == "${rules_fp[next]}" ]]; then
        state=$next
      else
        why="after the load: answer or rules neither old nor new"
      fi
      if [[ -z $why && $state == pending ]]; then why="load answered but the commit is still pending"; fi
    fi
    # Full recovery, as at the start of serve or init-root: nothing left over.
    if [[ -z $why ]]; then
      "$tcapi" init-root "$root" >/dev/null 2>&1 || why="init-root failed"
      if [[ -z $why && $(all_print "$root") != "${all_fp[state]}" ]]; then why="live directory not clean after recovery"; fi
      if [[ -z $why ]] && [[ -n $(find "$root/etc" -maxdepth 1 -name 'tc_tmp*' ! -empty 2>/dev/null) ]]; then
        why="staging left after recovery"
      fi
    fi
    if [[ $state == "$next" ]]; then completed=$((completed + 1)); fi
    if [[ -z $why ]]; then
      passed=$((passed + 1))
      cur=$state
    else
      failed=$((failed + 1))
      echo "crash-test: $name run $run (old set $cur, new set $next, exit $status): $why" >&2
      ls -la "$root/etc" "$root/etc/tc" "$root/etc/tc_tmp" >&2 2>/dev/null || true
      break
    fi
  done
  echo "$name: $passed passed, $failed failed ($killed killed during the save, $completed with the new set committed, $pending with a commit finished by recovery; a save takes about $((save_us / 1000)) ms)"
  echo "$passed $failed" >"${totals:-/dev/null}"
  return $((failed > 0))
}

# Saves in turn outside and inside a mount namespace that holds the service's
# layout; both must succeed, the mounts stay, and each side sees the other's
# rules.
namespace_check() {
  root=$(mktemp -d /tmp/crash-test.XXXXXX)  # global: the exit trap removes it
  ready="$root.ready" holder=""  # global too, for the trap
  local i where answer
  trap 'rm -f "$ready"; [[ -n $holder ]] && kill "$holder" 2>/dev/null; wait; rm -rf "$root"' EXIT
  "$tcapi" init-root "$root" --demo >/dev/null
  mkdir -p "$root/etc/tc_tmp"
  # unshare execs bash in the new namespace: $! is the holder itself.
  unshare -m --propagation private bash -c '
    mount --bind "$1/etc" "$1/etc" && mount -o remount,bind,ro "$1/etc" &&
    for d in tc tc_tmp; do
      mount --bind "$1/etc/$d" "$1/etc/$d" && mount -o remount,bind,rw "$1/etc/$d" || exit 1
    done && touch "$2" && exec sleep 120' holder "$root" "$ready" &
  holder=$!
  for ((i = 0; i < 100; i++)); do [[ -e $ready ]] && break; sleep 0.05; done
  if [[ ! -e $ready ]]; then echo "namespace: the mounts could not be set up" >&2; return 1; fi
  inside() { nsenter -t "$holder" -m "$@"; }
  for i in 0 1 2 3; do
    where=(); [[ $((i % 2)) -eq 1 ]] && where=(inside)
    answer=$("${where[@]}" "$tcapi" call "$router_api" save \
      "{\"direction\":\"download\",\"rules\":$(rule_set "$i")}" --root "$root" --quiet 2>&1) ||
      { echo "namespace: save $i ${where[*]:-outside} failed: $answer" >&2; return 1; }
    for d in tc tc_tmp; do
      inside mountpoint -q "$root/etc/$d" ||
        { echo "namespace: etc/$d no longer mounted after save $i" >&2; return 1; }
    done
    if [[ $(rules_print "$root") != $(inside bash -c "$(declare -f rules_print); rules_print $root") ]]; then
      echo "namespace: the two sides see different rules after save $i" >&2
      return 1
    fi
  done
  echo "namespace: 4 saves alternating outside and inside a hardened service's mounts, all passed"
}

if [[ $layout == namespace ]]; then
  namespace_check
  exit
elif [[ $layout != both ]]; then
  run_layout "$layout" "$runs"
  exit 0
fi

results=$(mktemp /tmp/crash-test-totals.XXXXXX)
trap 'rm -f "$results"' EXIT
passed=0
failed=0
mounts_runs=0
if [[ $(id -u) -eq 0 ]] && unshare -m --propagation private true 2>/dev/null; then
  mounts_runs=$((runs / 2))
else
  echo "crash-test: not root or no mount namespaces: every run uses the plain layout"
fi
plain_runs=$((runs - mounts_runs))
for layout in plain mounts; do
  n=$plain_runs
  prefix=()
  if [[ $layout == mounts ]]; then
    n=$mounts_runs
    prefix=(unshare -m --propagation private)
  fi
  [[ $n -gt 0 ]] || continue
  : >"$results"
  "${prefix[@]}" bash "$self" -n "$n" -t "$tcapi" --layout "$layout" --totals "$results" || true
  read -r p f <"$results" || { p=0; f=$n; }
  passed=$((passed + p))
  failed=$((failed + n - p))  # runs not reached after a failure count too
done
ns_status=0
if [[ $mounts_runs -gt 0 ]]; then
  bash "$self" -t "$tcapi" --layout namespace || ns_status=1
else
  echo "crash-test: mount namespace check skipped: not root or unshare -m not permitted"
fi
echo "$passed passed, $failed failed"
[[ $failed -eq 0 && $ns_status -eq 0 ]]
