#!/usr/bin/env bash
# Checks a built tcapi Debian package: its file list and control data, the
# unit under systemd-analyze, and that it installs into a scratch directory
# (dpkg --root, maintainer scripts included) from where tcapi runs its
# commands and serves a simulated appliance root.
#
#   bash scripts/check-package.sh DEB BUILD_DIR
#
# Prints "N passed, M failed"; exits non-zero when any check failed.
set -euo pipefail
export LC_ALL=C
deb=$(realpath "$1")
build=$(realpath "$2")

passed=0
failed=0
check() {  # check NAME COMMAND...: one line per check
  if "${@:2}"; then
    passed=$((passed + 1))
    echo "ok: $1"
  else
    failed=$((failed + 1))
    echo "FAILED: $1" >&2
  fi
}
same() {  # same EXPECTED ACTUAL: equal texts, or a diff
  [ "$1" = "$2" ] && return 0
  diff <(echo "$1") <(echo "$2") >&2 || true
  return 1
}
contains() { case "$1" in *"$2"*) return 0 ;; *) echo "no \"$2\" in: $1" >&2; return 1 ;; esac; }

tmp=$(mktemp -d /tmp/tc-package-XXXXXX)
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# Every file with its mode; the page's files are whatever the build copied.
expected="-rw-r--r-- ./etc/default/tcapi
-rw-r--r-- ./lib/systemd/system/tcapi.service
-rwxr-xr-x ./usr/bin/tcapi
-rw-r--r-- ./usr/lib/tcapi/ORVI.Core.Network.TrafficControl.so
-rw-r--r-- ./usr/lib/tcapi/libnetsdk.so
-rw-r--r-- ./usr/lib/tcapi/libolibc.so
-rw-r--r-- ./usr/lib/tcapi/librulestore.so
-rw-r--r-- ./usr/lib/tcapi/libsvcconf.so
-rw-r--r-- ./usr/lib/tcapi/libwebapi.so
-rw-r--r-- ./usr/share/doc/tcapi/changelog.gz
-rw-r--r-- ./usr/share/doc/tcapi/copyright
-rw-r--r-- ./usr/share/man/man1/tcapi.1.gz"
listing=$(dpkg-deb -c "$deb")
files=$(awk '$1 !~ /^d/ {print $1, $6}' <<<"$listing" | sort -k2)
check "file list" same "$expected" "$(grep -v ' ./usr/share/tcapi/www/' <<<"$files" || true)"
page_built=$( (cd "$build/share/tcapi/www" 2>/dev/null && find . -type f | sed 's|^\./||' | sort) || true)
page_packaged=$(awk '{print $2}' <<<"$files" | sed -n 's|^\./usr/share/tcapi/www/||p' | sort)
check "page files as built" same "$page_built" "$page_packaged"
check "owned by root" same "" "$(awk '$2 != "root/root" {print $6}' <<<"$listing")"
check "conffiles" same "/etc/default/tcapi" "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles)"
depends=$(dpkg-deb -f "$deb" Depends)
for dep in libc6 libstdc++6 libjsoncpp25 iproute2; do check "depends on $dep" contains "$depends" "$dep"; done

# Installed into a scratch root: the maintainer scripts run with DPKG_ROOT.
inst=$tmp/inst
mkdir -p "$inst/var/lib/dpkg/info" "$inst/var/lib/dpkg/updates"
touch "$inst/var/lib/dpkg/status"
install() {  # quiet unless it fails: the scratch root lacks every dependency
  dpkg --root="$inst" --force-script-chrootless --force-depends --force-not-root \
    --log=/dev/null -i "$deb" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; return 1; }
}
check "dpkg --root installs" install
check "postinst made etc/tc and etc/tcapi" same "755 700" \
  "$(stat -c %a "$inst/etc/tc" "$inst/etc/tcapi" 2>/dev/null | tr '\n' ' ' | sed 's/ $//')"
tcapi=$inst/usr/bin/tcapi
runpaths=$(for f in "$tcapi" "$inst"/usr/lib/tcapi/*.so; do
  readelf -d "$f" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\2/p'; done | sort -u | tr '\n' ' ')
check "RUNPATHs stay in the package" same '$ORIGIN $ORIGIN/../lib/tcapi ' "$runpaths"
libs=$(LD_TRACE_LOADED_OBJECTS=1 "$tcapi" | awk '/lib(olibc|rulestore|webapi)\.so/ {print $3}' |
  xargs realpath)
check "tcapi loads the package's libraries" same "$(printf '%s\n' "$inst"/usr/lib/tcapi/lib{olibc,rulestore,webapi}.so | sort)" "$(sort <<<"$libs")"

# The unit, with ExecStart pointing at the unpacked program and man finding
# the unpacked page.
if command -v systemd-analyze >/dev/null; then
  sed "s|/usr/bin/tcapi|$tcapi|" "$inst/lib/systemd/system/tcapi.service" >"$tmp/tcapi.service"
  check "systemd-analyze verify" env MANPATH="$inst/usr/share/man" \
    systemd-analyze verify "$tmp/tcapi.service"
  # The sandbox as systemd rates it (1.8 today): any loosening raises it.
  check "unit exposure at most 1.8" systemd-analyze security --offline=yes --threshold=18 \
    "$tmp/tcapi.service"
else
  echo "skipped: systemd-analyze verify (no systemd-analyze)"
fi

unit=$(cat "$inst/lib/systemd/system/tcapi.service")
check "unit listens on loopback" contains "$unit" "TCAPI_LISTEN=127.0.0.1:"
check "unit serves with a token file" contains "$unit" "--token-file /etc/tcapi/token"

# From the scratch root: a simulated appliance, a save, a load, a plan, setup.
root=$tmp/appliance
export ORVI_ROOT=$root ORVI_TC_APPLY=plan
rules='[{"enabled":true,"protocol":"tcp","minrate":100,"maxrate":2000,"port_type":"SELF","port_num":"80,443","port_direction":"dest"}]'
check "init-root" contains "$("$tcapi" init-root "$root" --demo)" "ready"
check "call save" same '{"data":null,"success":true}' \
  "$("$tcapi" call ORVI.Core.Network.TrafficControl.Rules save "{\"adapter\":\"eth0\",\"rules\":$rules}")"
check "call load" contains \
  "$("$tcapi" call ORVI.Core.Network.TrafficControl.Rules load '{"adapter":"eth0"}')" '"total":1'
check "plan" contains "$("$tcapi" plan eth0)" "qdisc add dev eth0 root handle 1: htb"
check "setup" contains "$("$tcapi" setup --wan wan0 --bound wan0=12500 --force)" "tc_bandwidth_wan0=12500"

# serve on a free loopback port answers a load, with the token it printed
# when it has one.
"$tcapi" serve --listen 127.0.0.1:0 >"$tmp/serve.out" 2>"$tmp/serve.err" &
server=$!
url=
for _ in $(seq 100); do
  url=$(grep -o 'https\?://[^ ]*' "$tmp/serve.out" | head -1 || true)
  [ -n "$url" ] && break
  sleep 0.1
done
auth=()
case "$url" in *"#token="*) auth=(-H "Authorization: Bearer ${url##*#token=}") ;; esac
base=${url%%#*}
base=${base%/}
answer=$(curl -s --max-time 10 "${auth[@]}" -H 'Content-Type: application/json' \
  -d '{"adapter":"eth0"}' "$base/api/ORVI.Core.Network.TrafficControl.Rules/1/load" || true)
check "serve answers a load" contains "$answer" '"total":1'

echo "package: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
