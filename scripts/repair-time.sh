#!/usr/bin/env bash
# How long the kernel runs other rules than the stored ones while `tcapi serve`
# keeps them applied: the time from a change behind its back to the stored
# tree being back, measured in network namespaces of its own (root needed).
# Two changes: another program deletes the device's root qdisc (a foreign tc
# change), and the device is deleted and made again (a link event: a cable,
# a bridge or a VPN recreated). Prints min, median and max of each.
#
#   bash scripts/repair-time.sh [-n RUNS] [-t TCAPI]
set -euo pipefail
cd "$(dirname "$0")/.."

runs=5
tcapi=build/release/bin/tcapi
while getopts "n:t:" opt; do
  case $opt in
    n) runs=$OPTARG ;;
    t) tcapi=$OPTARG ;;
    *) echo "usage: $0 [-n RUNS] [-t TCAPI]" >&2; exit 2 ;;
  esac
done
[[ $EUID -eq 0 ]] || { echo "repair-time.sh: needs root (network namespaces)" >&2; exit 2; }
tcapi=$(realpath "$tcapi")

ns=tcrt-$$
peer=tcrt-$$-p
tmp=$(mktemp -d)
serve=
cleanup() {
  [[ -n $serve ]] && kill "$serve" 2>/dev/null && wait "$serve" 2>/dev/null
  ip netns del "$ns" 2>/dev/null
  ip netns del "$peer" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

ip netns add "$ns"
ip netns add "$peer"
make_link() {
  ip -n "$peer" link add p0 type veth peer name eth0 netns "$ns"
  ip -n "$ns" link set eth0 up
  ip -n "$peer" link set p0 up
}
make_link

root=$tmp/root
"$tcapi" init-root "$root" >/dev/null
mkdir -p "$root/sys/class/net/eth0"
echo 1 >"$root/sys/class/net/eth0/type"
echo "tc_bandwidth_eth0=125000" >"$root/etc/orviinfo.conf"
export ORVI_TC_APPLY=kernel ORVI_TC_NETNS=$ns
"$tcapi" call ORVI.Core.Network.TrafficControl.Rules save \
  '{"adapter":"eth0","rules":[{"enabled":true,"protocol":"tcp","minrate":100,"maxrate":1000,"port_type":"SELF","port_num":"80,443","port_direction":"dest"}]}' \
  --root "$root" --quiet >/dev/null
"$tcapi" serve --root "$root" --listen 127.0.0.1:0 >"$tmp/log" 2>&1 &
serve=$!
for _ in $(seq 100); do grep -q "open http" "$tmp/log" && break; sleep 0.1; done

now_ms() { date +%s%3N; }
# Milliseconds from running the command to eth0's tree being the stored one.
measure() {
  local start end
  start=$(now_ms)
  "$@"
  end=$((start + 10000))
  until tc -netns "$ns" qdisc show dev eth0 2>/dev/null | grep -q "htb 1:"; do
    (($(now_ms) < end)) || { echo "not repaired within 10 s" >&2; cat "$tmp/log" >&2; exit 1; }
  done
  echo $(($(now_ms) - start))
}
relink() {
  ip -n "$peer" link del p0
  make_link
}
summary() {
  sort -n | awk -v what="$1" '{ v[NR] = $1 } END {
    printf "%-44s min %4d ms, median %4d ms, max %4d ms (%d runs)\n", what, v[1], v[int((NR + 1) / 2)], v[NR], NR }'
}

for _ in $(seq "$runs"); do
  # Beyond three drifts within 10 s of a repair serve takes another program
  # to be fighting it and spaces its repairs out.
  sleep 11
  measure tc -netns "$ns" qdisc del dev eth0 root
done | summary "root qdisc deleted by another program:"
for _ in $(seq "$runs"); do
  sleep 1.5
  measure relink
done | summary "device deleted and made again (link event):"
echo "repairs logged: $(grep -c 'repaired eth0' "$tmp/log")"
