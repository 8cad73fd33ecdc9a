#!/usr/bin/env bash
# Cross-builds everything but the benchmarks for 32-bit ARM (armhf, the
# appliance's processor) with Debian's cross compilers and the :armhf
# development packages, then runs the unit and integration suites under
# qemu-arm. The kernel tests are left out: they need the host's own kernel.
# The rule record's 32-bit offset checks are compiled in this build.
#
#   bash scripts/test-armhf.sh
#
# Needs root (or sudo) when something is missing: the armhf architecture,
# the packages, and the binfmt_misc entry that lets the tests start armhf
# programs (tcapi) themselves; those stay for later runs.
set -euo pipefail
cd "$(dirname "$0")/.."

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  echo "adding the armhf architecture"
  "${sudo_cmd[@]}" dpkg --add-architecture armhf
fi
# A new architecture leaves its packages missing, so this also updates the lists.
bash scripts/install-deps.sh crossbuild-essential-armhf qemu-user-static libjsoncpp-dev:armhf \
  libgtest-dev:armhf libgmock-dev:armhf libssl-dev:armhf

# Test programs spawn armhf programs; the kernel hands those to qemu-arm.
binfmt=/proc/sys/fs/binfmt_misc
if [ ! -e "$binfmt/qemu-arm" ]; then
  if [ ! -e "$binfmt/register" ]; then
    "${sudo_cmd[@]}" mount -t binfmt_misc binfmt_misc "$binfmt"
  fi
  # The entry qemu-user-static ships; F opens the interpreter now, so it
  # works inside any mount namespace later.
  "${sudo_cmd[@]}" sh -c "cat /usr/lib/binfmt.d/qemu-arm.conf > $binfmt/register"
fi
grep -qx enabled "$binfmt/qemu-arm" || {
  echo "test-armhf: binfmt_misc entry qemu-arm is disabled" >&2
  exit 1
}

jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset armhf -DTC_WERROR=ON
cmake --build --preset armhf -j "$jobs"
ctest --preset armhf -j "$jobs" -E '^kernel_test\.'
