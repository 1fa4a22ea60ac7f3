#!/usr/bin/env bash
# Installs the Debian packages the project needs; quiet and quick when all are there. Further package names given
# as arguments are installed the same way (scripts/windows.sh adds its cross compiler, Wine and NSIS).
# It leaves no system service behind that was not there before: tinyproxy (the tests start their own proxy),
# cron (which logrotate brings where systemd is not the init), and the per-user sockets of the keyring packages
# (gnome-keyring, gcr, gpg-agent; the tests start their own keyring) are installed without being started, and any
# service that a newly installed package enables is disabled again.
set -euo pipefail

# dbus-daemon and dbus-x11 give the tests their private session bus; the system bus (package dbus) is not needed.
packages=(
    build-essential cmake ninja-build pkg-config clang clang-format libclang-rt-14-dev
    qtbase5-dev libcurl4-openssl-dev nlohmann-json3-dev libxlsxwriter-dev libzip-dev zlib1g-dev
    zipcmp zipmerge ziptool libxml2-dev libicu-dev qtkeychain-qt5-dev libsecret-1-0 gnome-keyring dbus-daemon dbus-x11
    libsecret-tools tinyproxy libcpp-httplib-dev libssl-dev openssl ca-certificates
    xvfb xauth unzip libx11-dev fontconfig fonts-dejavu-core fonts-crosextra-carlito
    libgtest-dev googletest python3 python3-openpyxl python3-requests tzdata util-linux
    dpkg-dev lintian desktop-file-utils groff-base bsdextrautils
    valgrind
)
# The benchmarks' HTTP/2 peer: nghttpx in front of the simulator (bench/operations/run.sh, its link part).
packages+=(nghttp2-proxy)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
echo "Installing the Debian packages that building and testing need: ${missing[*]}"
$sudo apt-get update -qq
total=$(apt-get install -s --no-install-recommends "${missing[@]}" 2>/dev/null | grep -c '^Inst ' || true)
echo "With what they depend on, that is ${total:-some} packages; downloading and installing them takes a few minutes."

before=$(mktemp)
policy=""
cleanup() {
    rm -f "$before"
    [[ -z "$policy" ]] || $sudo rm -f "$policy"
}
trap cleanup EXIT
dpkg-query -W -f='${binary:Package}\n' | sort -u >"$before"
# While installing, no service starts (invoke-rc.d and deb-systemd-invoke ask this script first); one that the
# machine's administrator placed stays and decides.
if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    policy=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\n# Left by the Tessaron Utility set-up while it installs packages; removed when it ends.\nexit 101\n' |
        $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
fi
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
[[ -z "$policy" ]] || { $sudo rm -f "$policy"; policy=""; }

# The services (system-wide, and per user for every user) that the newly installed packages enabled: disabled again,
# and stopped where they run anyway.
new=$(dpkg-query -W -f='${binary:Package}\n' | sort -u | comm -13 "$before" -)
units=() user_units=() scripts=()
for p in $new; do
    while read -r file; do
        case "$file" in
        /lib/systemd/system/*.service | /lib/systemd/system/*.socket | /lib/systemd/system/*.timer | \
            /usr/lib/systemd/system/*.service | /usr/lib/systemd/system/*.socket | /usr/lib/systemd/system/*.timer)
            [[ "$file" == */*.wants/* || "$(basename "$file")" == *@.* ]] || units+=("$(basename "$file")") ;;
        /usr/lib/systemd/user/*.service | /usr/lib/systemd/user/*.socket | /usr/lib/systemd/user/*.timer)
            [[ "$file" == */*.wants/* || "$(basename "$file")" == *@.* ]] || user_units+=("$(basename "$file")") ;;
        /etc/init.d/*) [[ -f "$file" ]] && scripts+=("$(basename "$file")") ;;
        esac
    done < <(dpkg-query -L "$p" 2>/dev/null)
done
if command -v systemctl >/dev/null; then
    for unit in ${units[@]+"${units[@]}"}; do
        [[ "$(systemctl is-enabled "$unit" 2>/dev/null)" == enabled ]] || continue
        echo "Disabling $unit (a newly installed package enabled it)"
        $sudo systemctl disable --quiet "$unit" 2>/dev/null || true
        if [[ -d /run/systemd/system ]] && systemctl is-active --quiet "$unit"; then
            $sudo systemctl stop "$unit" || true
        fi
    done
    for unit in ${user_units[@]+"${user_units[@]}"}; do
        [[ "$(systemctl --global is-enabled "$unit" 2>/dev/null)" == enabled ]] || continue
        echo "Disabling the user unit $unit"
        $sudo systemctl --global disable --quiet "$unit" 2>/dev/null || true
    done
else
    # No systemctl (a container, a chroot): the packages still made the links that start their units once systemd
    # runs. Removing them is what systemctl disable does, and a later upgrade of the package keeps them off.
    for unit in ${units[@]+"${units[@]}"}; do
        find /etc/systemd/system -path "*.wants/$unit" 2>/dev/null | grep -q . || continue
        echo "Disabling $unit (a newly installed package enabled it)"
        $sudo find /etc/systemd/system -path "*.wants/$unit" -type l -delete
    done
    for unit in ${user_units[@]+"${user_units[@]}"}; do
        find /etc/systemd/user -path "*.wants/$unit" 2>/dev/null | grep -q . || continue
        echo "Disabling the user unit $unit"
        $sudo find /etc/systemd/user -path "*.wants/$unit" -type l -delete
    done
fi
# Without systemd, the same services start at boot through their init scripts' links.
for script in ${scripts[@]+"${scripts[@]}"}; do
    ls /etc/rc[2-5].d/S??"$script" >/dev/null 2>&1 || continue
    echo "Disabling /etc/init.d/$script at boot"
    $sudo update-rc.d "$script" disable >/dev/null 2>&1 || true
    if [[ ! -d /run/systemd/system ]] && $sudo "/etc/init.d/$script" status >/dev/null 2>&1; then
        $sudo "/etc/init.d/$script" stop >/dev/null || true
    fi
done
echo "Packages installed."
