#!/usr/bin/env bash
# Builds the Debian package, runs lintian on it and checks what it holds and
# that it runs (scripts/check-package.sh).
#
#   bash scripts/package.sh             # build/package: release, Debian's hardening
#                                       # flags, no tests or benchmarks
#   bash scripts/package.sh build/release   # package a build that exists already
#                                           # (CI, after the test builds)
#
# Exits non-zero when the build, lintian (any error) or a check fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh lintian curl

build=${1:-}
if [ -z "$build" ]; then
  build=build/package
  # The compiler and linker flags every Debian package is built with.
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
  CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
  LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
  export CFLAGS CXXFLAGS LDFLAGS
  cmake --preset package -DTC_WERROR=ON
fi
rm -f "$build"/tcapi_*.deb
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target package

shopt -s nullglob
debs=("$build"/tcapi_*.deb)
if [ ${#debs[@]} -ne 1 ]; then
  echo "package: expected one $build/tcapi_*.deb, found ${#debs[@]}" >&2
  exit 1
fi
deb=${debs[0]}
echo "== lintian $deb"
lintian --fail-on error --info "$deb"
bash scripts/check-package.sh "$deb" "$build"
