#!/usr/bin/env bash
# Several processes save and load rules at once, for a bounded time, on one
# simulated appliance: each through its own `tcapi call` processes, and one
# more through a `tcapi serve`. Some adapters are saved by one process only,
# others by all of them; some saves are meant to be refused (rates beyond the
# link). Afterwards:
#   - every adapter holds the rules of a successful save that no other
#     successful save of that adapter started after it ended (the last one);
#   - no save failed except the refusals, which all failed with 1202 or 1203;
#   - every load of an adapter that one process alone saves gave back its
#     last save.
#
#   scripts/multiproc-test.sh [-p PROCS] [-d SECONDS] [-t TCAPI]   (default 8 x 30 s)
# Prints the totals and exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

procs=8
seconds=30
tcapi=build/release/bin/tcapi
while getopts "p:d:t:" opt; do
  case "$opt" in
    p) procs="$OPTARG" ;;
    d) seconds="$OPTARG" ;;
    t) tcapi="$OPTARG" ;;
    *) echo "usage: $0 [-p PROCS] [-d SECONDS] [-t TCAPI]" >&2; exit 2 ;;
  esac
done
tcapi="$(realpath "$tcapi")"
[[ -x "$tcapi" ]] || { echo "multiproc-test: no tcapi at $tcapi (build it first)" >&2; exit 2; }

rules_api=ORVI.Core.Network.TrafficControl.Rules
router_api=ORVI.Core.Network.TrafficControl.RouterRules
work=$(mktemp -d /tmp/multiproc-test.XXXXXX)
root="$work/root"
server_pid=""
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
"$tcapi" init-root "$root" --demo >/dev/null

# Adapters saved by one process only; every process also saves the shared
# targets: "upload", "br0", and "download" (br0 and br1 together).
owned=(eth0 eth1 wan0 gbr)
shared=(upload br0 download)

# One rule whose port number names the save; refused: seven rules whose
# guaranteed rates exceed every link of the demo appliance.
rule() {
  local one="{\"enabled\":true,\"protocol\":\"tcp\",\"minrate\":$2,\"maxrate\":$3,\"port_type\":\"SELF\",\"port_num\":\"$1\",\"port_direction\":\"dest\"}"
  if [[ $2 -gt 10 ]]; then echo "[$one,$one,$one,$one,$one,$one,$one]"; else echo "[$one]"; fi
}
api_of() { [[ $1 == upload || $1 == download ]] && echo "$router_api" || echo "$rules_api"; }
params_of() {
  if [[ $1 == upload || $1 == download ]]; then echo "{\"direction\":\"$1\",\"rules\":$2}"
  else echo "{\"adapter\":\"$1\",\"rules\":$2}"; fi
}

# Sends one request through tcapi call, or through the server when $url is set.
request() {  # api method params -> the JSON answer
  if [[ -n ${url:-} ]]; then
    curl -s --max-time 120 -H 'Content-Type: application/json' ${token:+-H "Authorization: Bearer $token"} \
      -d "$3" "$url/api/$1/1/$2" || echo '{"curl":"failed"}'
  else
    "$tcapi" call "$1" "$2" "$3" --root "$root" --quiet || true
  fi
}

worker() {  # index, log file
  local w=$1 log=$2 round=0 target id start end answer minrate refused
  local mine=""
  if [[ -z ${url:-} && $w -lt ${#owned[@]} ]]; then mine=${owned[w]}; fi
  local deadline=$(($(date +%s) + seconds))
  while [[ $(date +%s) -lt $deadline ]]; do
    round=$((round + 1))
    id=$((1 + (w * 4096 + round) % 65535))
    local pick=$((RANDOM % 10))
    if [[ -n $mine && $pick -lt 5 ]]; then target=$mine; else target=${shared[RANDOM % 3]}; fi
    refused=0
    minrate=10
    if [[ $pick -eq 9 ]]; then refused=1; minrate=200000; fi
    start=$(($(date +%s%N) / 1000))
    answer=$(request "$(api_of "$target")" save "$(params_of "$target" "$(rule "$id" "$minrate" 0)")")
    end=$(($(date +%s%N) / 1000))
    echo "save $target $id $start $end $refused $answer" >>"$log"
    if [[ $target == "$mine" && $refused -eq 0 ]]; then
      answer=$(request "$rules_api" load "{\"adapter\":\"$mine\"}")
      if [[ $answer == *"\"port_num\":\"$id\""* ]]; then echo "load ok" >>"$log"
      else echo "load wrong $mine $id $answer" >>"$log"; fi
    fi
  done
}

# The extra process through the server, when it comes up.
url=""
token=""
"$tcapi" serve --listen 127.0.0.1:0 --root "$root" >"$work/serve.out" 2>"$work/serve.err" &
server_pid=$!
for _ in $(seq 1 100); do
  if address=$(grep -o 'http://[^ ]*' "$work/serve.out" 2>/dev/null | head -1) && [[ -n $address ]]; then break; fi
  sleep 0.1
done
serve_url=""
if [[ -n ${address:-} ]]; then
  serve_url=${address%%/#*}
  serve_url=${serve_url%/}
  [[ $address == *"#token="* ]] && token=${address##*#token=}
else
  echo "multiproc-test: tcapi serve did not start; running without it" >&2
fi

pids=()
for ((w = 0; w < procs; w++)); do
  worker "$w" "$work/worker.$w" &
  pids+=($!)
done
if [[ -n $serve_url ]]; then
  (url=$serve_url; worker "$procs" "$work/worker.serve") &
  pids+=($!)
fi
for p in "${pids[@]}"; do wait "$p"; done

# What each adapter holds now: the port number of its one rule, or "none".
holds() {
  local answer
  if [[ $1 == upload ]]; then answer=$("$tcapi" call "$router_api" load '{"direction":"upload"}' --root "$root" --quiet || true)
  else answer=$("$tcapi" call "$rules_api" load "{\"adapter\":\"$1\"}" --root "$root" --quiet || true); fi
  if [[ $answer == *'"rules":[]'* ]]; then echo none; return; fi
  local n
  n=$(grep -o '"port_num":"[0-9]*"' <<<"$answer" | tr -dc '0-9\n')
  [[ -n $n ]] && echo "$n" || echo "unreadable: $answer"
}

final="$work/final"
: >"$final"
for a in eth0 eth1 wan0 gbr br0 br1 upload; do echo "final $a $(holds "$a")" >>"$final"; done

status=0
cat "$work"/worker.* "$final" | awk '
  function writes(target, adapter) {
    return target == adapter || (target == "download" && (adapter == "br0" || adapter == "br1"))
  }
  $1 == "save" {
    saves++
    ok = index($0, "\"success\":true") > 0
    if ($6 == 1) {
      refusals++
      if (index($0, "\"code\":1202") == 0 && index($0, "\"code\":1203") == 0) {
        bad++; print "refusal not answered 1202 or 1203: " $0
      }
      next
    }
    if (!ok) { bad++; print "save failed: " $0; next }
    n++; target[n] = $2; id[n] = $3; start[n] = $4; end[n] = $5
    next
  }
  $1 == "load" { loads++; if ($2 != "ok") { wrong++; print "load: " $0 } ; next }
  $1 == "final" {
    a = $2; got = $3; found = 0; adapters++
    for (i = 1; i <= n; i++) if (writes(target[i], a)) { saved[a] = 1; if (id[i] == got) found = i }
    if (!(a in saved)) {
      if (got != "none") { lost++; print a ": holds " got " but was never saved" }
      next
    }
    if (!found) { lost++; print a ": holds " got ", not a successful save"; next }
    for (i = 1; i <= n; i++) if (writes(target[i], a) && start[i] > end[found]) {
      lost++; print a ": holds save " got " but save " id[i] " started after it ended"; break
    }
  }
  END {
    printf "%d saves (%d meant to be refused), %d failed; %d loads, %d wrong; %d adapters checked, %d lost\n",
      saves, refusals, bad, loads, wrong, adapters, lost
    exit (bad + wrong + lost > 0) ? 1 : 0
  }' || status=$?
served=$(grep -c '^save' "$work/worker.serve" 2>/dev/null || true)
echo "($procs processes$([[ -n $serve_url ]] && echo " and one through tcapi serve (${served:-0} of the saves)") for ${seconds} s)"
if [[ -n $(find "$root/etc" -maxdepth 1 -name 'tc_tmp*' ! -empty 2>/dev/null) ]]; then
  echo "multiproc-test: files were left in the staging directory" >&2
  status=1
fi
exit $status
