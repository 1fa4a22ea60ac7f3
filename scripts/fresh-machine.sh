#!/usr/bin/env bash
# Tries the Debian package on a fresh Debian 12 system. Not part of CI: it needs root and downloads a base system.
# Makes a minimal Debian 12 root with debootstrap in build-fresh/root, installs the package there with apt-get, and
# checks that no build dependency came in, that the desktop entry validates, and that the menu's launcher starts
# the utility under Xvfb and makes the user's folder with the template in it. Ends with the installed sizes.
# Usage: sudo scripts/fresh-machine.sh [PACKAGE.deb]   (default: the newest tessaron-utility_*.deb in the clone)
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
if [[ $(id -u) -ne 0 ]]; then
    echo "debootstrap and chroot need root: sudo scripts/fresh-machine.sh" >&2
    exit 1
fi
deb="${1:-$(ls -t tessaron-utility_*.deb 2>/dev/null | head -n 1)}"
if [[ ! -f "$deb" ]]; then
    echo "No package to try: build one with scripts/package.sh first." >&2
    exit 1
fi
deb="$(realpath "$deb")"
if ! command -v debootstrap >/dev/null; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
fi

fresh="$top/build-fresh"
root="$fresh/root"
mounts=(proc sys dev/pts dev)
unmount() {
    for m in "${mounts[@]}"; do
        ! mountpoint -q "$root/$m" || umount -l "$root/$m"
    done
}
failed() {
    echo "FAILED: $*" >&2
    exit 1
}
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }
trap unmount EXIT

# A root left by an earlier run goes first; nothing of the host may be mounted in it then.
unmount
rm -rf --one-file-system "$fresh"
mkdir -p "$fresh"
started=$(date +%s)
echo "== Debian 12 (bookworm), minimal base, in build-fresh/root"
debootstrap --variant=minbase bookworm "$root" >"$fresh/debootstrap.log" 2>&1 ||
    failed "debootstrap (see build-fresh/debootstrap.log)"
mount -t proc proc "$root/proc"
mount -t sysfs sys "$root/sys"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
cp /etc/resolv.conf "$root/etc/resolv.conf"
in_root apt-get update -qq

# For the README: what building from source would install on this fresh system (asked, not done).
build_packages=$(sed -n '/^packages=(/,/^)/p' scripts/setup.sh | sed '1d;$d')
build_size=$(in_root apt-get install --assume-no --no-install-recommends $build_packages 2>/dev/null |
    sed -n 's/^After this operation, \(.*\) of additional disk space.*/\1/p') || true

echo "== apt-get install ./$(basename "$deb")"
cp "$deb" "$root/tmp/"
in_root dpkg-query -W -f '${Package}\n' | sort >"$fresh/before.txt"
in_root sh -c "cd /tmp && apt-get install -y ./$(basename "$deb")" >"$fresh/install.log" 2>&1 ||
    failed "the package did not install (see build-fresh/install.log)"
in_root dpkg-query -W -f '${Package}\n' | sort >"$fresh/after.txt"
comm -13 "$fresh/before.txt" "$fresh/after.txt" >"$fresh/new.txt"
echo "$(wc -l <"$fresh/new.txt") packages installed (list in build-fresh/new.txt)"

echo "== No build dependency among them"
build='(-dev|-dev-bin|-dev-tools)$|^(build-essential|cmake|cmake-data|ninja-build|make|pkg-config|pkgconf|gcc|g\+\+|cpp|clang|llvm|binutils|googletest|qtchooser)(-[0-9.]+)?$'
if grep -E "$build" "$fresh/new.txt"; then
    failed "the build dependencies above came in"
fi
echo "none"

# Tools for the checks below, installed only now so that they are not counted above.
in_root apt-get install -y -qq --no-install-recommends desktop-file-utils xvfb xauth x11-utils x11-apps dbus \
    >"$fresh/tools.log" 2>&1 || failed "the check tools did not install (see build-fresh/tools.log)"

echo "== desktop-file-validate /usr/share/applications/tessaron-utility.desktop"
in_root desktop-file-validate /usr/share/applications/tessaron-utility.desktop || failed "the desktop entry"
echo "valid"
exec_line=$(sed -n 's/^Exec=//p' "$root/usr/share/applications/tessaron-utility.desktop")
echo "it runs $exec_line"

echo "== tessaron without a display"
in_root tessaron --version || failed "tessaron --version"
in_root sh -c 'cd /tmp && tessaron check create "/usr/share/tessaron-utility/Tessaron Users Template.xlsx"' ||
    failed "tessaron check on the template"
in_root sh -c 'cd /tmp && TESSARON_TOKEN=not-a-real-token tessaron config --cloud acme' || failed "tessaron config"
status=0
in_root sh -c 'cd /tmp && TESSARON_TOKEN=not-a-real-token tessaron export-users users.xlsx --cloud acme --no-store' ||
    status=$?
[[ $status -eq 5 ]] || failed "tessaron export-users without a network exited $status, not 5"
echo "export-users without a network: exit 5"

echo "== The launcher under Xvfb, as a new user"
in_root useradd --create-home --shell /bin/bash tester
cat >"$root/tmp/try-launcher.sh" <<SCRIPT
#!/bin/sh
export XDG_RUNTIME_DIR=/tmp/runtime-tester
mkdir -m 700 -p "\$XDG_RUNTIME_DIR"
Xvfb :57 -screen 0 1024x768x24 -nolisten tcp >/tmp/xvfb.log 2>&1 &
xvfb=\$!
export DISPLAY=:57
for i in \$(seq 50); do xwininfo -root >/dev/null 2>&1 && break; sleep 0.2; done
$exec_line >/tmp/utility.out 2>&1 &
utility=\$!
shown=no
for i in \$(seq 150); do
    if xwininfo -root -tree | grep -q '"Tessaron Utility"'; then shown=yes; break; fi
    sleep 0.2
done
sleep 2
xwd -root -silent >/tmp/window.xwd
alive=no
kill -0 \$utility 2>/dev/null && alive=yes
kill \$utility 2>/dev/null
kill \$xvfb 2>/dev/null
echo "window shown: \$shown; still running after 2 s: \$alive"
[ \$shown = yes ] && [ \$alive = yes ]
SCRIPT
chmod 755 "$root/tmp/try-launcher.sh"
in_root chroot --userspec=tester:tester / env HOME=/home/tester USER=tester LANG=C.UTF-8 \
    dbus-run-session -- /tmp/try-launcher.sh || {
    sed 's/^/  utility: /' "$root/tmp/utility.out" >&2
    failed "the utility did not start from the launcher"
}
sed 's/^/  console: /' "$root/tmp/utility.out"
folder="$root/home/tester/Tessaron Utility"
[[ -d "$folder" ]] || failed "no folder ~/Tessaron Utility"
[[ -f "$folder/Tessaron Users Template.xlsx" ]] || failed "no template in ~/Tessaron Utility"
[[ $(stat -c %u "$folder/Tessaron Users Template.xlsx") == $(in_root id -u tester) ]] ||
    failed "the template is not the user's"
echo "~/Tessaron Utility holds:"
ls -l "$folder" | sed 's/^/  /'
if command -v convert >/dev/null && convert "xwd:$root/tmp/window.xwd" "$fresh/window.png" 2>/dev/null; then
    echo "screenshot: build-fresh/window.png"
fi

echo "== Installed size"
package_kib=$(in_root dpkg-query -W -f '${Installed-Size}' tessaron-utility)
all_kib=$(in_root dpkg-query -W -f '${Package} ${Installed-Size}\n' $(cat "$fresh/new.txt") |
    awk '{ sum += $2 } END { print sum }')
echo "tessaron-utility: $package_kib KiB; with the $(wc -l <"$fresh/new.txt") packages it brought in: $((all_kib / 1024)) MiB"
echo "Depends: $(in_root dpkg-query -W -f '${Depends}' tessaron-utility)"
echo "Recommends: $(in_root dpkg-query -W -f '${Recommends}' tessaron-utility)"
echo "(Building from source would install ${build_size:-an unknown amount} of packages on the same fresh system.)"
echo "PASSED in $(($(date +%s) - started)) s. The root stays in build-fresh/ (rm -rf build-fresh removes it)."
