#!/usr/bin/env bash
# Tries the package the way a new user would, on a booted Debian 12 with
# systemd as PID 1: a container (systemd-nspawn) with a network of its own
# and a veth pair for links. Inside: install the .deb, `tcapi setup`,
# `systemctl enable --now tcapi`, a save through the API with the token,
# and what tc shows; then the same after the rules were cleared behind the
# service's back and it restarted. Not part of CI: it downloads a Debian
# base system (debootstrap, about 150 MB) once and needs root.
#
#   bash scripts/container-check.sh DEB [CONTAINER_DIR]   # default /var/tmp/tcapi-container
#
# Prints what the container saw and "N passed, M failed".
set -euo pipefail
deb=$(realpath "$1")
ct=${2:-/var/tmp/tcapi-container}
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh debootstrap systemd-container

if [ ! -x "$ct/lib/systemd/systemd" ]; then
  rm -rf "$ct"
  debootstrap --variant=minbase \
    --include=systemd,systemd-sysv,dbus,iproute2,curl,libjsoncpp25,libssl3 \
    bookworm "$ct" http://deb.debian.org/debian
fi

# A fresh router each run: no key file, rules, token or earlier results.
rm -rf "$ct/etc/tc" "$ct/etc/tc_tmp" "$ct/etc/tcapi" "$ct/etc/orviinfo.conf" "$ct/root/result"
cp "$deb" "$ct/root/tcapi.deb"
chroot "$ct" dpkg -i /root/tcapi.deb >/dev/null

cat >"$ct/root/check.sh" <<'EOF'
#!/bin/bash
# Runs at boot inside the container; every finding goes to /root/result.
exec >/root/result 2>&1
step() { echo "== $*"; }
ip link add eth0 type veth peer name eth1
ip link set eth0 up && ip link set eth1 up
ip addr add 10.99.0.2/24 dev eth0 && ip route add default via 10.99.0.1 dev eth0
step "tcapi setup"; tcapi setup; echo "exit $?"
step "systemctl enable --now tcapi"; systemctl enable --now tcapi; echo "exit $?"
for _ in $(seq 50); do [ -s /etc/tcapi/token ] && break; sleep 0.2; done
token=$(cat /etc/tcapi/token 2>/dev/null)
save() {
  curl -s --max-time 10 -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    -d '{"adapter":"eth0","rules":[{"enabled":true,"protocol":"tcp","minrate":100,"maxrate":2000,"port_type":"SELF","port_num":"80,443","port_direction":"dest"}]}' \
    http://127.0.0.1:8080/api/ORVI.Core.Network.TrafficControl.Rules/1/save
  echo
}
step "save"; save
step "qdisc after save"; tc qdisc show dev eth0
step "classes after save"; tc class show dev eth0
step "stored rules"; ls /etc/tc
tc qdisc del dev eth0 root 2>/dev/null
step "restart after the rules were cleared"; systemctl restart tcapi; sleep 2; tc qdisc show dev eth0
step "service"; systemctl is-active tcapi
step "journal"; journalctl -u tcapi --no-pager -o cat | tail -n 30
systemctl poweroff --no-block
EOF
chmod +x "$ct/root/check.sh"
cat >"$ct/etc/systemd/system/tcapi-check.service" <<'EOF'
[Unit]
Description=tcapi package check
After=multi-user.target
[Service]
Type=oneshot
ExecStart=/root/check.sh
[Install]
WantedBy=multi-user.target
EOF
ln -sf /etc/systemd/system/tcapi-check.service \
  "$ct/etc/systemd/system/multi-user.target.wants/tcapi-check.service"

timeout 300 systemd-nspawn -q -D "$ct" --keep-unit --register=no --private-network -b >"$ct/root/console.log" 2>&1 || true
cat "$ct/root/result"

passed=0
failed=0
expect() {  # expect NAME STEP PATTERN: PATTERN in what step STEP printed
  if awk -v step="== $2" 'index($0, "== ") == 1 {on = index($0, step) == 1; next} on' \
    "$ct/root/result" | grep -q -- "$3"; then
    passed=$((passed + 1))
    echo "ok: $1"
  else
    failed=$((failed + 1))
    echo "FAILED: $1" >&2
  fi
}
expect "setup wrote the key file" "tcapi setup" "wan_interface=eth0"
expect "the service runs" "service" "^active"
expect "the save succeeded" "save" '"success":true'
expect "the kernel runs the rules" "classes after save" "class htb 1:10"
expect "a restart re-applied them" "restart" "qdisc htb 1: root"
echo "container: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
