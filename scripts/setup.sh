#!/usr/bin/env bash
# Installs the Debian packages the project needs; quiet and quick when all are there.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
    qtbase5-dev libcurl4-openssl-dev nlohmann-json3-dev libxlsxwriter-dev libzip-dev
    zipcmp zipmerge ziptool libxml2-dev qtkeychain-qt5-dev libsecret-1-0 gnome-keyring dbus dbus-x11
    libsecret-tools tinyproxy libcpp-httplib-dev libssl-dev openssl ca-certificates
    xvfb xauth unzip libx11-dev fontconfig fonts-dejavu-core fonts-crosextra-carlito
    libgtest-dev googletest python3 python3-openpyxl python3-requests tzdata
    dpkg-dev lintian desktop-file-utils groff-base bsdextrautils
    valgrind
)

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
