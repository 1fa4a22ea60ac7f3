#!/usr/bin/env bash
# Tries the project on a fresh Debian 12 system. Not part of CI: it needs root and downloads a base system.
# Makes a minimal Debian 12 root with debootstrap in build-fresh/root, from the Debian mirror this machine's apt uses.
#
# With a package: installs it there with apt-get, and checks that no build dependency came in, that the desktop
# entry validates, and that the menu's launcher starts the utility under Xvfb and makes the user's folder with the
# template in it. Ends with the installed sizes.
#
# With --test: makes an ordinary user in the sudo group there, clones the project into their home (the committed
# HEAD of CLONE, by default of the tree this script is in) and runs the README's test command, scripts/test.sh, as
# that user. Ends with its final line. A chrooted process cannot make a user namespace, so the full-disk test skips
# there: that skip is expected, any other skip or failure fails the run, and so does a service that the set-up left
# enabled or running in the root.
# Usage: sudo scripts/fresh-machine.sh [PACKAGE.deb]   (default: the newest tessaron-utility_*.deb in the clone)
#        sudo scripts/fresh-machine.sh --test [CLONE]
# The test command builds with as many cores as it may use: sudo taskset -c 0-7 scripts/fresh-machine.sh --test
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
if [[ $(id -u) -ne 0 ]]; then
    echo "debootstrap and chroot need root: sudo scripts/fresh-machine.sh" >&2
    exit 1
fi
mode=package
if [[ "${1:-}" == --test ]]; then
    mode=test
    source="$(realpath "${2:-$top}")"
    commit=$(git -C "$source" rev-parse --verify HEAD 2>/dev/null) || {
        echo "Not a git clone with a commit: $source" >&2
        exit 1
    }
else
    deb="${1:-$(ls -t tessaron-utility_*.deb 2>/dev/null | head -n 1)}"
    if [[ ! -f "$deb" ]]; then
        echo "No package to try: build one with scripts/package.sh first." >&2
        exit 1
    fi
    deb="$(realpath "$deb")"
fi
if ! command -v debootstrap >/dev/null; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
fi

# The apt sources of this machine that name bookworm, one-line (sources.list) and deb822 (*.sources) alike.
bookworm_sources() {
    local file
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [[ -f "$file" ]] && grep -Eqs '^[^#]*[[:space:]]bookworm([[:space:]]|$)' "$file" && echo "$file"
    done
    return 0
}
# The first mirror that serves bookworm itself (not -updates or -security).
bookworm_mirror() {
    local file
    for file in $(bookworm_sources); do
        case "$file" in
        *.sources)
            awk 'BEGIN { RS = ""; FS = "\n" }
                { uris = ""; suites = ""; types = ""
                  for (i = 1; i <= NF; ++i) {
                      if ($i ~ /^URIs:/) uris = substr($i, 6)
                      if ($i ~ /^Suites:/) suites = " " substr($i, 8) " "
                      if ($i ~ /^Types:/) types = " " substr($i, 7) " " }
                  if (types ~ / deb / && suites ~ /[ \t]bookworm[ \t]/) { split(uris, u, " "); print u[1]; exit } }' \
                "$file" ;;
        *) sed -nE 's/^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]+)[[:space:]]+bookworm([[:space:]].*)?$/\2/p' "$file" ;;
        esac
    done | head -n 1
}
mirror=$(bookworm_mirror)
if [[ -z "$mirror" ]]; then
    echo "No Debian 12 (bookworm) mirror in this machine's apt sources (/etc/apt/sources.list, sources.list.d)." >&2
    exit 1
fi

fresh="$top/build-fresh"
root="$fresh/root"
mounts=(proc sys dev/pts dev/shm dev)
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
echo "== Debian 12 (bookworm), minimal base, in build-fresh/root, from $mirror"
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$fresh/debootstrap.log" 2>&1 ||
    failed "debootstrap (see build-fresh/debootstrap.log)"
mount -t proc proc "$root/proc"
mount -t sysfs sys "$root/sys"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/dev/shm"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp /etc/hosts "$root/etc/hosts"
# The same suites as this machine (updates and security too), as a machine installed today has them.
rm -f "$root/etc/apt/sources.list"
for file in $(bookworm_sources); do
    cp "$file" "$root/etc/apt/sources.list.d/host-$(basename "$file")"
done
in_root apt-get update -qq

# The services that would start at boot (systemd's wants links for the system and for every user, and the init
# scripts' start links of the multi-user runlevels), as one sorted list. The early boot's one-off scripts (rcS.d:
# the clock, sysctl, the X socket folder) start no service.
enabled_services() {
    (
        cd "$root"
        find etc/systemd/system etc/systemd/user -path '*.wants/*' 2>/dev/null || true
        find etc/rc[2-5].d -name 'S*' 2>/dev/null || true
    ) | sort
}
# Processes whose root is the fresh root (nothing of the set-up may keep running there).
processes_in_root() {
    local proc
    for proc in /proc/[0-9]*; do
        [[ "$(readlink "$proc/root" 2>/dev/null)" == "$root" ]] && echo "${proc#/proc/} $(tr '\0' ' ' <"$proc/cmdline")"
    done
    return 0
}

if [[ $mode == test ]]; then
    # What a new user's machine has: sudo and git (installed without starting anything, as scripts/setup.sh does).
    printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
    chmod 755 "$root/usr/sbin/policy-rc.d"
    in_root apt-get install -y -qq --no-install-recommends sudo git ca-certificates >"$fresh/tools.log" 2>&1 ||
        failed "sudo and git did not install (see build-fresh/tools.log)"
    rm -f "$root/usr/sbin/policy-rc.d"
    # The machine's own services; the project's set-up may add none.
    enabled_services >"$fresh/enabled-before.txt"
    in_root useradd --create-home --shell /bin/bash --groups sudo tester
    # Nobody is there to type a password: the user's sudo asks for none (in this throwaway root only).
    echo 'tester ALL=(ALL:ALL) NOPASSWD: ALL' >"$root/etc/sudoers.d/tester"
    chmod 440 "$root/etc/sudoers.d/tester"

    clone=/home/tester/tessaron-utility
    echo "== git clone of $source at $commit, as the user tester (group sudo)"
    git clone --quiet --no-hardlinks "$source" "$root$clone"
    git -C "$root$clone" checkout --quiet --detach "$commit"
    in_root chown -R tester:tester "$clone"

    echo "== scripts/test.sh as tester (output in build-fresh/test.log)"
    test_started=$(date +%s)
    status=0
    in_root su --login tester -c "export LANG=C.UTF-8; cd $clone && scripts/test.sh" >"$fresh/test.log" 2>&1 ||
        status=$?
    took=$(($(date +%s) - test_started))
    final=$(tail -n 1 "$fresh/test.log")
    echo "$final"
    echo "scripts/test.sh ended with status $status after $took s (on $(in_root nproc) cores)"

    problems=()
    [[ $status -eq 0 ]] || problems+=("scripts/test.sh ended with status $status")
    # Only the full-disk test may skip here, for the reason a chroot gives; the final line names each skip.
    if [[ "$final" =~ ^Tests:\ [0-9]+\ ran,\ ([0-9]+)\ failed,\ ([0-9]+)\ skipped(\ \((.*)\))?\;\ fuzz\ smoke\ run:\ ([a-z]+)(\;\ Windows:\ (.*))?$ ]]; then
        [[ ${BASH_REMATCH[1]} -eq 0 ]] || problems+=("${BASH_REMATCH[1]} tests failed")
        [[ ${BASH_REMATCH[5]} == ok ]] || problems+=("the fuzz smoke run: ${BASH_REMATCH[5]}")
        [[ ${BASH_REMATCH[7]} != FAILED* ]] || problems+=("the Windows part: ${BASH_REMATCH[7]}")
        expected='^test_[a-z_]+: No private mount namespace on this machine \(.*\): the full-disk test needs one'
        skips=${BASH_REMATCH[4]}
        while [[ -n "$skips" ]]; do
            skip=${skips%%; test_*}
            skips=${skips:${#skip}}
            skips=${skips#; }
            [[ "$skip" =~ $expected ]] || problems+=("a skip this root does not explain: $skip")
        done
    else
        problems+=("the final line is not the test summary (see build-fresh/test.log)")
    fi
    enabled_services | comm -13 "$fresh/enabled-before.txt" - >"$fresh/enabled-new.txt"
    if [[ -s "$fresh/enabled-new.txt" ]]; then
        problems+=("the set-up enabled services: $(paste -sd ' ' "$fresh/enabled-new.txt")")
    fi
    echo "Services enabled in the root: $(wc -l <"$fresh/enabled-before.txt") before the project's set-up," \
        "$(wc -l <"$fresh/enabled-new.txt") new after it and the test command"
    left=$(processes_in_root)
    if [[ -n "$left" ]]; then
        problems+=("processes left running in the root: $(paste -sd ';' <<<"$left")")
        for pid in $(cut -d ' ' -f 1 <<<"$left"); do
            kill "$pid" 2>/dev/null || true
        done
    fi
    if [[ ${#problems[@]} -gt 0 ]]; then
        tail -n 40 "$fresh/test.log" | sed 's/^/  test.log: /' >&2
        printf 'FAILED: %s\n' "${problems[@]}" >&2
        exit 1
    fi
    echo "PASSED in $(($(date +%s) - started)) s. The root stays in build-fresh/ (rm -rf build-fresh removes it)."
    exit 0
fi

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
