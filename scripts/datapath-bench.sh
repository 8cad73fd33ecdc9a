#!/usr/bin/env bash
# What the rule store's tc tree costs the packets that pass through it.
#
# Two network namespaces of this script's own joined by a veth pair, offloads
# off so that every packet is MTU-sized. TCP throughput (iperf3) from the
# sender through the egress of its veth is measured with the project's tree
# for N rules x P ports on that egress, saved through `tcapi` in kernel mode,
# and with no rules (the default qdisc the store restores), in one run with
# the two interleaved. No rule matches the traffic: every rule's filters are
# walked for every packet, the worst case for a given rule set. Prints, per
# shape, the median throughput and its ratio to no rules, the same for the
# throughput per processor share (less at the mercy of other work on a shared
# machine), and the median save time (the whole save, tc included).
#
#   sudo bash scripts/datapath-bench.sh [N:P ...]      default: 1:1 100:4 100:50
#
# DATAPATH_REPS (default 3) rounds, DATAPATH_SECONDS (default 4) per stream;
# the whole run stays within a few minutes. Needs root, iperf3 and ethtool
# (installed from Debian when missing), and builds tcapi (release preset).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "datapath-bench: needs root (network namespaces)" >&2
  exit 1
fi
bash scripts/install-deps.sh iperf3 ethtool >/dev/null
shapes=("$@")
[ ${#shapes[@]} -gt 0 ] || shapes=(1:1 100:4 100:50)
reps=${DATAPATH_REPS:-3}
stream_port=45201  # above every rule's ports
secs=${DATAPATH_SECONDS:-4}

cmake --preset release >/dev/null
cmake --build --preset release --target tcapi tc_module >/dev/null
tcapi=$PWD/build/release/bin/tcapi

tx=tcdp-tx-$$
rx=tcdp-rx-$$
root=$(mktemp -d /tmp/datapath-bench-XXXXXX)
server=
cleanup() {
  [ -z "$server" ] || kill "$server" 2>/dev/null || true
  ip netns del "$tx" 2>/dev/null || true
  ip netns del "$rx" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

ip netns add "$tx"
ip netns add "$rx"
ip -n "$tx" link add s0 type veth peer name d0 netns "$rx"
ip -n "$tx" addr add 10.213.0.1/24 dev s0
ip -n "$rx" addr add 10.213.0.2/24 dev d0
ip -n "$tx" link set lo up
ip -n "$rx" link set lo up
ip -n "$tx" link set s0 up
ip -n "$rx" link set d0 up
for side in "$tx:s0" "$rx:d0"; do
  ip netns exec "${side%%:*}" ethtool -K "${side##*:}" tso off gso off gro off >/dev/null 2>&1
done

# An appliance root whose one device is the sender's veth, bounded far above
# what a veth carries, so that HTB never holds the stream back.
"$tcapi" init-root "$root" >/dev/null
mkdir -p "$root/sys/class/net/s0"
echo up >"$root/sys/class/net/s0/operstate"
echo "tc_bandwidth_s0=10000000" >"$root/etc/orviinfo.conf"

# N rules of P destination ports each (1000 and up: four digits, so that 200
# of them fit the 1023 characters a list may have; never the stream's port),
# source and protocol "all": every rule's keys but the port match the stream,
# so each rule is looked at in full.
rules_json() {
  local n=$1 p=$2 i j port sep list out=""
  for ((i = 0; i < n; i++)); do
    list="" sep=""
    for ((j = 0; j < p; j++)); do
      port=$((1000 + i * p + j))
      list+="$sep$port" sep=","
    done
    out+="${out:+,}{\"enabled\":true,\"protocol\":\"all\",\"minrate\":1,\"maxrate\":0,"
    out+="\"port_type\":\"SELF\",\"port_num\":\"$list\",\"port_direction\":\"dest\"}"
  done
  echo "[$out]"
}

# Saves the rules in kernel mode inside the sender's namespace; prints the
# wall time and the processor time (user and system, tcapi and every program
# it ran, tc included) in milliseconds, as "wall/cpu".
save() {
  local params="{\"adapter\":\"s0\",\"rules\":$1}" times out TIMEFORMAT='%R %U %S'
  times=$({ time ip netns exec "$tx" env ORVI_TC_APPLY=kernel "$tcapi" call \
    ORVI.Core.Network.TrafficControl.Rules save "$params" --root "$root" \
    >"$root/answer" 2>"$root/errors"; } 2>&1)
  out=$(cat "$root/answer")
  if [ "$out" != '{"data":null,"success":true}' ]; then
    echo "datapath-bench: save refused: $out $(cat "$root/errors")" >&2
    exit 1
  fi
  awk '{ printf "%d/%d", $1 * 1000, ($2 + $3) * 1000 }' <<<"$times"
}

# One stream; prints "RATE EFFICIENCY": the received rate in Mbit/s, and
# that rate per processor share of both ends (Mbit/s at 100 % of one
# processor, sender and receiver together, softirq work included). On a
# shared machine the rate also measures what other work leaves the stream;
# the efficiency much less so. Both ends run at a raised priority.
stream() {
  ip netns exec "$rx" nice -n -10 timeout $((secs + 20)) \
    iperf3 -s -1 -B 10.213.0.2 -p "$stream_port" >/dev/null 2>&1 &
  server=$!
  sleep 0.3
  local out
  out=$(ip netns exec "$tx" nice -n -10 timeout $((secs + 15)) \
    iperf3 -c 10.213.0.2 -p "$stream_port" -t "$secs" -f m -V)
  wait "$server" || true
  server=
  awk '/receiver$/ { for (i = 1; i < NF; i++) if ($(i + 1) == "Mbits/sec") rate = $i }
       /CPU Utilization/ { gsub(/%/, ""); split($0, w, " "); for (i in w) if (w[i] ~ /^local\/sender$/) l = w[i + 1]; else if (w[i] ~ /^remote\/receiver$/) r = w[i + 1] }
       END { printf "%s %.0f\n", rate, (l + r > 0) ? rate * 100 / (l + r) : 0 }' <<<"$out"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -A rate eff apply json
for s in "${shapes[@]}"; do json[$s]=$(rules_json "${s%%:*}" "${s##*:}"); done
echo "machine: $(nproc) CPUs,$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)," \
     "load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$reps rounds of ${secs}s streams: no rules, then each shape"
for ((r = 1; r <= reps; r++)); do
  for s in none "${shapes[@]}"; do
    if [ "$s" = none ]; then
      save "[]" >/dev/null
    else
      apply[$s]+="$(save "${json[$s]}") "
    fi
    # The kernel frees a replaced tree's filters after a grace period, in
    # the background: let that pass before the stream.
    sleep 1
    read -r one_rate one_eff <<<"$(stream)"
    rate[$s]+="$one_rate "
    eff[$s]+="$one_eff "
  done
done
save "[]" >/dev/null

med() { tr ' ' '\n' <<<"$1" | grep . | cut -d/ -f"${2:-1}" | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0) ? a / b : 0 }'; }
base=$(med "${rate[none]}")
base_eff=$(med "${eff[none]}")
echo "medians; ratio = with rules / without; efficiency = Mbit/s per processor (see stream())"
printf '%-11s %7s %6s %11s %6s %15s   %s\n' "rules:ports" "Mbit/s" "ratio" "efficiency" "ratio" \
  "save wall/cpu" "every stream, Mbit/s"
printf '%-11s %7s %6s %11s %6s %15s   %s\n' none "$base" 1.000 "$base_eff" 1.000 - "${rate[none]}"
for s in "${shapes[@]}"; do
  m=$(med "${rate[$s]}")
  e=$(med "${eff[$s]}")
  a="$(med "${apply[$s]}" 1)/$(med "${apply[$s]}" 2) ms"
  printf '%-11s %7s %6s %11s %6s %15s   %s\n' "$s" "$m" "$(ratio "$m" "$base")" "$e" \
    "$(ratio "$e" "$base_eff")" "$a" "${rate[$s]}"
done
