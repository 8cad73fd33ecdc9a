#!/usr/bin/env bash
# The demo appliance in network namespaces of its own, so that the demo shapes
# real traffic in kernel mode without touching this machine's interfaces:
#
#   ns tcapi-demo-wan            ns tcapi-demo (the appliance)             ns tcapi-demo-lan
#   wan 10.77.0.2 ---veth--- wan0 10.77.0.1
#                             br0 10.77.1.1 [port eth0] ---veth--- lan0 10.77.1.2
#                             br1 10.77.2.1 [port eth1] ---veth--- lan1 10.77.2.2
#                             gbr 10.77.3.1 (no port)
#
# A little UDP traffic runs between the hosts (download to the LAN, upload to
# the WAN; about 0.3 MB/s in all) until the process being watched exits; then
# everything is removed again.
#
#   demo-netns.sh setup TCAPI ROOT WATCH_PID
#       Prints "export ORVI_TC_APPLY=kernel ORVI_TC_NETNS=tcapi-demo" for the
#       caller to eval, and one line on standard error saying which mode the
#       demo runs in. Where namespaces cannot be made (not root, no ip, no HTB)
#       it prints nothing to eval: the demo runs in plan mode. On a root
#       without stored rules it saves a few example rules that match the
#       traffic.
#   demo-netns.sh teardown
#       Stops the traffic and removes the namespaces (setup does it itself
#       when the watched process ends).
set -uo pipefail

app=tcapi-demo
wan=tcapi-demo-wan
lan=tcapi-demo-lan
pidfile=/run/tcapi-demo.pid

say() { echo "tcapi: $*" >&2; }

teardown() {
  if [[ -r $pidfile ]]; then
    local pid
    pid=$(cat "$pidfile")
    # Only the supervisor this script started (its command line says so).
    if [[ -n $pid ]] && grep -qa "demo-netns.sh" "/proc/$pid/cmdline" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null
    fi
    rm -f "$pidfile"
  fi
  for ns in "$wan" "$lan" "$app"; do
    # Processes still running inside (the traffic) go first, then the namespace.
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -TERM "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  return 0
}

# The appliance and its two hosts; false (with a reason on stdout) on failure.
build() {
  local ipa=(ip -n "$app") ipw=(ip -n "$wan") ipl=(ip -n "$lan")
  ip netns add "$app" && ip netns add "$wan" && ip netns add "$lan" || { echo "cannot add network namespaces"; return 1; }
  "${ipa[@]}" link add wan0 type veth peer name wan netns "$wan" &&
    "${ipa[@]}" link add eth0 type veth peer name lan0 netns "$lan" &&
    "${ipa[@]}" link add eth1 type veth peer name lan1 netns "$lan" &&
    "${ipa[@]}" link add br0 type bridge && "${ipa[@]}" link add br1 type bridge &&
    "${ipa[@]}" link add gbr type bridge &&
    "${ipa[@]}" link set eth0 master br0 && "${ipa[@]}" link set eth1 master br1 ||
    { echo "cannot make veth devices and bridges"; return 1; }
  for dev in lo wan0 eth0 eth1 br0 br1 gbr; do "${ipa[@]}" link set "$dev" up || return 1; done
  for dev in lo wan; do "${ipw[@]}" link set "$dev" up || return 1; done
  for dev in lo lan0 lan1; do "${ipl[@]}" link set "$dev" up || return 1; done
  "${ipa[@]}" addr add 10.77.0.1/24 dev wan0 && "${ipa[@]}" addr add 10.77.1.1/24 dev br0 &&
    "${ipa[@]}" addr add 10.77.2.1/24 dev br1 && "${ipa[@]}" addr add 10.77.3.1/24 dev gbr &&
    "${ipw[@]}" addr add 10.77.0.2/24 dev wan && "${ipw[@]}" route add 10.77.0.0/16 via 10.77.0.1 &&
    "${ipl[@]}" addr add 10.77.1.2/24 dev lan0 && "${ipl[@]}" addr add 10.77.2.2/24 dev lan1 &&
    "${ipl[@]}" route add default via 10.77.1.1 ||
    { echo "cannot set the addresses"; return 1; }
  ip netns exec "$app" sh -c 'echo 1 > /proc/sys/net/ipv4/ip_forward' ||
    { echo "cannot turn on forwarding"; return 1; }
  # The kernel must take what the rule store makes: an HTB root.
  ip netns exec "$app" tc qdisc add dev gbr root handle 1: htb 2>/dev/null &&
    ip netns exec "$app" tc qdisc del dev gbr root ||
    { echo "the kernel has no HTB"; return 1; }
}

# One UDP flow from a namespace: bursts of 1200-byte datagrams, on average
# `per` of them every 50 ms (about per x 24 KB/s).
flow() {
  local ns=$1 dst=$2 port=$3 per=$4
  ip netns exec "$ns" bash -c '
    trap "exit 0" TERM
    exec 3>"/dev/udp/$0/$1"
    payload=$(printf "%1200s" "")
    while :; do
      for ((i = RANDOM % ($2 * 2 + 1); i > 0; i--)); do printf "%s" "$payload" >&3; done 2>/dev/null
      sleep 0.05
    done' "$dst" "$port" "$per" </dev/null >/dev/null 2>&1 &
}

# Runs the traffic while the watched process lives, then removes everything.
supervise() {
  local watch=$1
  trap '' INT HUP  # Ctrl-C reaches the server; it is the server's end that ends the demo
  trap 'teardown; exit 0' TERM
  flow "$wan" 10.77.1.2 5001 6   # download to the LAN host, rule 1 of eth0 holds it back
  flow "$wan" 10.77.1.2 53 2     # download, DNS: rule 2 of eth0
  flow "$wan" 10.77.1.2 6000 1   # download that no rule matches
  flow "$lan" 10.77.0.2 443 3    # upload through wan0
  while kill -0 "$watch" 2>/dev/null; do sleep 1; done
  rm -f "$pidfile"
  teardown
}

example_rules() {
  local tcapi=$1 root=$2
  compgen -G "$root/etc/tc/*.rules" >/dev/null && return 0
  local env=(env ORVI_TC_APPLY=kernel ORVI_TC_NETNS="$app")
  "${env[@]}" "$tcapi" call ORVI.Core.Network.TrafficControl.Rules save '{"adapter":"eth0","rules":[
    {"enabled":true,"protocol":"udp","minrate":10,"maxrate":20,"source":"all","ip_direction":"dest","port_type":"SELF","port_num":"5001","port_direction":"dest"},
    {"enabled":true,"protocol":"udp","minrate":20,"maxrate":0,"source":"all","ip_direction":"dest","port_type":"SYS","port_num":"dns","port_direction":"dest"}]}' \
    --root "$root" >/dev/null &&
    "${env[@]}" "$tcapi" call ORVI.Core.Network.TrafficControl.RouterRules save '{"direction":"upload","rules":[
    {"enabled":true,"protocol":"udp","minrate":100,"maxrate":500,"source":"10.77.1.0/24","ip_direction":"src","port_type":"SELF","port_num":"443","port_direction":"dest"}]}' \
    --root "$root" >/dev/null
}

setup() {
  local tcapi=$1 root=$2 watch=$3
  local why=""
  if [[ $(id -u) -ne 0 ]]; then
    why="not root"
  elif ! command -v ip >/dev/null || ! command -v tc >/dev/null; then
    why="ip or tc missing"
  else
    teardown  # what an earlier demo that was killed left behind
    why=$(build 2>/dev/null) || { teardown; why=${why:-"network namespaces unavailable"}; }
  fi
  if [[ -n $why ]]; then
    say "the demo runs in plan mode ($why): saves are planned in $root/run/tc, not applied"
    return 0
  fi
  example_rules "$tcapi" "$root" || say "the example rules could not be saved"
  setsid bash "${BASH_SOURCE[0]}" supervise "$watch" </dev/null >/dev/null 2>&1 &
  echo $! >"$pidfile"
  say "the demo runs in kernel mode: the appliance is network namespace $app, with a little generated traffic"
  echo "export ORVI_TC_APPLY=kernel ORVI_TC_NETNS=$app"
}

case "${1:-}" in
  setup) [[ $# -eq 4 ]] || { echo "usage: $0 setup TCAPI ROOT WATCH_PID" >&2; exit 2; }; setup "$2" "$3" "$4" ;;
  supervise) supervise "$2" ;;
  teardown) teardown ;;
  *) echo "usage: $0 setup TCAPI ROOT WATCH_PID | teardown" >&2; exit 2 ;;
esac
