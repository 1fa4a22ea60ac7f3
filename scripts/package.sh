#!/usr/bin/env bash
# Builds the Debian package tessaron-utility_<version>_<arch>.deb in the root of the clone (a Release build in
# build-package/, packed by CPack) and checks it with lintian.
# Usage: scripts/package.sh [SERVICE_DOMAIN]   (default tessaron.com; the domain is fixed in the package)
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
domain="${1:-tessaron.com}"
if [[ $# -gt 1 || ! "$domain" =~ ^[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)*$ ]]; then
    echo "usage: scripts/package.sh [SERVICE_DOMAIN], a DNS domain such as tessaron.com (no scheme, no /)" >&2
    exit 2
fi
scripts/setup.sh

# Debian's hardening flags, as its own package builds get them. The domain is given every time, so that an
# earlier build's never sticks.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DDEBIAN_PACKAGE=ON \
    -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
    -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
    -DCMAKE_INSTALL_PREFIX=/usr -DSERVICE_DOMAIN="$domain" >/dev/null
ninja -C build-package -j"$(nproc)"
rm -f build-package/tessaron-utility_*.deb
(cd build-package && umask 022 && cpack -G DEB >/dev/null)
deb=$(cd build-package && ls tessaron-utility_*.deb)
mv -f "build-package/$deb" .

echo "Built $deb for the service domain $domain."
dpkg-deb --field "$deb" Installed-Size Depends Recommends | sed 's/^/  /'
lintian --fail-on error --tag-display-limit 0 "$deb"
echo "lintian found no error. Install it with: sudo apt-get install ./$deb"
