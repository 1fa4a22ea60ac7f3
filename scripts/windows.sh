#!/usr/bin/env bash
# Builds the Windows program on Debian 12: the libraries it needs, cross-built with mingw-w64 from Debian's own
# source packages into a toolchain folder outside the clone (kept between runs; a library is built again only when
# its version or its flags change), then tessaron-utility.exe, tessaron.exe and the tests in build-windows/, and
# from them the NSIS installer and the zip.
# Usage: scripts/windows.sh [SERVICE_DOMAIN]   (default tessaron.com, as scripts/package.sh takes it)
# TESSARON_WINDOWS_TOOLCHAIN names another toolchain folder; TESSARON_WINDOWS_JOBS the parallel jobs (default 8).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
domain="${1:-tessaron.com}"
if [[ $# -gt 1 || ! "$domain" =~ ^[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)*$ ]]; then
    echo "usage: scripts/windows.sh [SERVICE_DOMAIN], a DNS domain such as tessaron.com (no scheme, no /)" >&2
    exit 2
fi
jobs="${TESSARON_WINDOWS_JOBS:-8}"
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || { echo "TESSARON_WINDOWS_JOBS must be a number of jobs" >&2; exit 2; }

# The cross compiler with posix threads (std::thread and std::mutex need them), Wine for the tests, NSIS for the
# installer, icoutils for the programs' icon, xwininfo for the window test; installed as scripts/setup.sh installs
# the rest, with no service left enabled.
scripts/setup.sh g++-mingw-w64-x86-64-posix wine64 nsis perl python3 dpkg-dev xvfb icoutils x11-utils

target=x86_64-w64-mingw32
gcc_version=$($target-gcc-posix -dumpversion | cut -d- -f1)
# A new compiler makes a new toolchain folder, so that nothing built by the old one is linked by the new.
toolchain="${TESSARON_WINDOWS_TOOLCHAIN:-$HOME/.cache/tessaron-windows/bookworm-gcc$gcc_version-posix}"
mkdir -p "$toolchain"/{bin,src,build,stamps,apt}
toolchain="$(cd "$toolchain" && pwd)"
prefix="$toolchain/prefix"
mkdir -p "$prefix"

# The unsuffixed compiler names are Debian alternatives that default to win32 threads; the toolchain's own bin/
# names the posix ones, without changing the system's choice.
for tool in gcc g++ c++ cpp; do
    ln -sfn "/usr/bin/$target-$tool-posix" "$toolchain/bin/$target-$tool"
done
for tool in gcc-ar gcc-nm gcc-ranlib; do
    ln -sfn "/usr/bin/$target-$tool-posix" "$toolchain/bin/$target-$tool"
done
export PATH="$toolchain/bin:$PATH"
unset CFLAGS CXXFLAGS CPPFLAGS LDFLAGS PKG_CONFIG_PATH
# pkg-config for the cross build sees only the toolchain's own .pc files.
cat >"$toolchain/bin/$target-pkg-config" <<EOF
#!/bin/sh
PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig:$prefix/share/pkgconfig" PKG_CONFIG_SYSROOT_DIR= exec pkg-config --static "\$@"
EOF
chmod 755 "$toolchain/bin/$target-pkg-config"

log() { printf '[windows.sh %s] %s\n' "$(date -u +%H:%M:%S)" "$*" >&2; }

# --- Debian's source packages, through a private deb-src copy of this machine's apt sources -------------------
apt_dir="$toolchain/apt"
apt_opts=(-o "Dir::Etc::sourcelist=$apt_dir/sources.list" -o Dir::Etc::sourceparts=- \
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o "Dir::State::status=/var/lib/dpkg/status")
write_deb_src_list() {
    local out="$apt_dir/sources.list.new" file
    : >"$out"
    if [[ -f /etc/apt/sources.list ]]; then
        sed -n -E 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' /etc/apt/sources.list >>"$out"
    fi
    for file in /etc/apt/sources.list.d/*.list; do
        [[ -f "$file" ]] && sed -n -E 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' "$file" >>"$out"
    done
    for file in /etc/apt/sources.list.d/*.sources; do
        [[ -f "$file" ]] || continue
        # Each deb822 stanza of Types deb becomes one deb-src line per URI and suite.
        awk '
            function flush(   i, j, nu, ns, u, s, opt) {
                if (types ~ /(^| )deb( |$)/ && enabled != "no" && uris != "" && suites != "") {
                    opt = (signed != "") ? "[signed-by=" signed "] " : ""
                    nu = split(uris, u, " "); ns = split(suites, s, " ")
                    for (i = 1; i <= nu; i++) for (j = 1; j <= ns; j++) print "deb-src " opt u[i] " " s[j] " " comps
                }
                types = uris = suites = comps = signed = enabled = ""
            }
            /^[ \t]*#/ { next }
            /^[ \t]*$/ { flush(); next }
            {
                key = tolower($1); sub(/:$/, "", key); val = $0; sub(/^[^:]*:[ \t]*/, "", val)
                if (key == "types") types = val; else if (key == "uris") uris = val
                else if (key == "suites") suites = val; else if (key == "components") comps = val
                else if (key == "signed-by") signed = val; else if (key == "enabled") enabled = tolower(val)
            }
            END { flush() }' "$file" >>"$out"
    done
    [[ -s "$out" ]] || { echo "No deb line in this machine's apt sources: the source packages cannot be fetched" >&2; exit 1; }
    mv -f "$out" "$apt_dir/sources.list"
}
# apt's download sandbox user cannot enter root's home folder.
[[ $(id -u) -ne 0 ]] || apt_opts+=(-o APT::Sandbox::User=root)
# The lists are read at most once a run, and a run that finds them younger than a day uses them as they are.
run_id="$$-$(date +%s)"
declare -A not_served=()
apt_update() {
    [[ "$(cat "$apt_dir/lists/.run" 2>/dev/null)" != "$run_id" ]] || return 0
    write_deb_src_list
    mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    log "Reading the source package lists"
    apt-get "${apt_opts[@]}" update -qq
    printf '%s\n' "$run_id" >"$apt_dir/lists/.run"
}
# Every version of a source package that the sources offer, newest first.
source_versions() {
    if [[ ! -f "$apt_dir/lists/.run" || -n "$(find "$apt_dir/lists/.run" -mmin +1440)" ]]; then
        apt_update
    fi
    [[ -f "$apt_dir/sources.list" ]] || write_deb_src_list
    apt-cache "${apt_opts[@]}" showsrc "$1" 2>/dev/null | awk -v p="$1" '
        /^Package: / { ok = ($2 == p) } ok && /^Version: / { print $2 }' | sort -urV
}
# Unpacks a source package (with Debian's patches applied) into src/<package>-<version> once, and sets
# source_dir and source_version. The newest version whose files the mirror serves is taken: a mirror may not
# hold every version its lists name.
fetch_source() {
    local package="$1" version dir
    source_dir="" source_version=""
    for version in $(source_versions "$package"); do
        dir="$toolchain/src/$package-${version#*:}"
        [[ -z "${not_served[$package=$version]:-}" ]] || continue
        if [[ ! -f "$dir/.unpacked" ]]; then
            apt_update
            rm -rf "$dir" "$toolchain/src/dl-$package"
            mkdir -p "$toolchain/src/dl-$package"
            if ! (cd "$toolchain/src/dl-$package" &&
                apt-get "${apt_opts[@]}" source -qq --download-only "$package=$version" >/dev/null 2>&1); then
                log "The mirror does not serve $package $version"
                not_served[$package=$version]=1
                rm -rf "$toolchain/src/dl-$package"
                continue
            fi
            log "Unpacking the source package $package $version"
            (cd "$toolchain/src/dl-$package" && dpkg-source --no-check -x ./*.dsc "$dir" >/dev/null)
            rm -rf "$toolchain/src/dl-$package"
            rm -f "$toolchain/src/${package}_"*
            touch "$dir/.unpacked"
        fi
        source_dir="$dir" source_version="$version"
        return 0
    done
    echo "No version of the source package $package can be fetched from this machine's apt sources" >&2
    exit 1
}
# A dependency is built again only when its stamp (version and flags) differs from the one its last build left.
up_to_date() { [[ -f "$toolchain/stamps/$1" && "$(cat "$toolchain/stamps/$1")" == "$2" ]]; }
# Runs one step of a build with its output in the log file, and notes its wall and processor time (user and
# system, of every process it waited for). A failed step ends the script with the end of its log.
timed() {
    local name="$1" logfile="$2"
    shift 2
    local start=$SECONDS
    if ! ("$@" && times >"$toolchain/stamps/$name.cpu") >>"$logfile" 2>&1; then
        log "$name failed; the end of $logfile:"
        tail -40 "$logfile" >&2
        exit 1
    fi
    printf '%s: wall %d s, processor (user, system) %s\n' "$name" $((SECONDS - start)) \
        "$(sed -n 2p "$toolchain/stamps/$name.cpu" | sed 's/ /, /')" >"$toolchain/stamps/$name.time"
    log "$(cat "$toolchain/stamps/$name.time")"
}

# --- Qt: qtbase only, with the modules and features the program uses (Core, Gui, Widgets, Test) ----------------
# The dfsg source has no wintab.h, hence no tablet events. Network, SQL, XML, D-Bus, printing, OpenGL, Vulkan,
# Direct2D and QtConcurrent are left out: none is used, and each costs build time.
qt_options=(-xplatform win32-g++ -device-option CROSS_COMPILE=$target- -release -shared -opensource -confirm-license
    -no-opengl -no-dbus -qt-zlib -qt-libpng -qt-libjpeg -qt-pcre -qt-harfbuzz -no-icu -no-openssl
    -nomake examples -nomake tests -no-feature-tabletevent
    -no-feature-network -no-feature-sql -no-feature-xml -no-feature-concurrent -no-feature-printer
    -no-feature-vulkan -no-feature-direct2d)
build_qt() {
    fetch_source qtbase-opensource-src
    local version="$source_version" src="$source_dir" dir="$toolchain/build/qtbase"
    local stamp="qtbase $version gcc$gcc_version ${qt_options[*]}"
    up_to_date qtbase "$stamp" && return 0
    rm -rf "$dir" "$toolchain/stamps/qtbase"
    mkdir -p "$dir"
    log "Building Qt $version (configure about 3 minutes, then about 6 at 8 jobs, 40 processor-minutes)"
    # MAKEFLAGS reaches the make that builds qmake inside configure.
    cd "$dir"
    MAKEFLAGS=-j"$jobs" timed qtbase-configure "$dir.log" "$src/configure" -prefix "$prefix" "${qt_options[@]}"
    timed qtbase-make "$dir.log" make -j"$jobs"
    timed qtbase-install "$dir.log" make install
    cd "$top"
    printf '%s\n' "$stamp" >"$toolchain/stamps/qtbase"
}

# --- The other libraries: shared where the program links them, googletest static --------------------------------
cmake_toolchain="$top/cmake/mingw-w64-x86_64.cmake"
export TESSARON_WINDOWS_PREFIX="$prefix"
# Builds the CMake project in the source folder (or its subfolder) with the given options, when its stamp changed.
build_cmake() {
    local name="$1" package="$2" subdir="$3"
    shift 3
    fetch_source "$package"
    local stamp="$name $source_version gcc$gcc_version $* $(sha256sum "$cmake_toolchain" | cut -c1-16) after $built_before"
    up_to_date "$name" "$stamp" && return 0
    local dir="$toolchain/build/$name"
    rm -rf "$dir" "$toolchain/stamps/$name"
    log "Building $name $source_version"
    : >"$dir.log"
    timed "$name" "$dir.log" cmake -S "$source_dir/$subdir" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$cmake_toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" "$@"
    timed "$name-build" "$dir.log" ninja -C "$dir" -j"$jobs"
    timed "$name-install" "$dir.log" ninja -C "$dir" install
    printf '%s\n' "$stamp" >"$toolchain/stamps/$name"
}
# Each library after zlib may link those before it: a change to one builds those after it again. The chain is a
# short digest of the stamps built so far.
built_before=""
chain_stamp() { built_before=$(printf '%s %s' "$built_before" "$(cat "$toolchain/stamps/$1")" | sha256sum | cut -c1-16); }

# Debian's zlib source leaves out win32/, and with it the DLL's version resource that zlib's CMake build compiles:
# a bare one stands in.
build_zlib() {
    fetch_source zlib
    mkdir -p "$source_dir/win32"
    printf '1 VERSIONINFO\nFILEVERSION 1,2,13,0\nBEGIN\nEND\n' >"$source_dir/win32/zlib1.rc"
    build_cmake zlib zlib . -DSKIP_INSTALL_FILES=ON
    # zlib's CMake build names the import library libzlib on Windows; pkg-config files ask for -lz.
    ln -sfn libzlib.dll.a "$prefix/lib/libz.dll.a"
}

openssl_options=(mingw64 shared no-tests no-engine no-module no-legacy)
build_openssl() {
    fetch_source openssl
    local stamp="openssl $source_version gcc$gcc_version ${openssl_options[*]} after $built_before"
    up_to_date openssl "$stamp" && return 0
    local dir="$toolchain/build/openssl"
    rm -rf "$dir" && mkdir -p "$dir"
    log "Building OpenSSL $source_version"
    : >"$dir.log"
    cd "$dir"
    timed openssl "$dir.log" "$source_dir/Configure" --cross-compile-prefix="$target-" --prefix="$prefix" --libdir=lib \
        "${openssl_options[@]}"
    timed openssl-build "$dir.log" make -j"$jobs" build_libs
    timed openssl-install "$dir.log" make install_dev install_runtime_libs
    cd "$top"
    printf '%s\n' "$stamp" >"$toolchain/stamps/openssl"
}

# curl on OpenSSL: under Wine, Schannel does not check certificates. The program asks for the Windows root store
# (CURLSSLOPT_NATIVE_CA), so no CA bundle or folder is compiled in.
curl_options=(-DBUILD_SHARED_LIBS=ON -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DCURL_WINDOWS_SSPI=OFF
    -DHTTP_ONLY=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF
    -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DENABLE_MANUAL=OFF
    -DCURL_ZLIB=ON -DOPENSSL_ROOT_DIR="$prefix")
libxml2_options=(-DBUILD_SHARED_LIBS=ON -DLIBXML2_WITH_ICONV=OFF -DLIBXML2_WITH_LZMA=OFF -DLIBXML2_WITH_ZLIB=OFF
    -DLIBXML2_WITH_PYTHON=OFF -DLIBXML2_WITH_PROGRAMS=OFF -DLIBXML2_WITH_TESTS=OFF -DLIBXML2_WITH_HTTP=OFF
    -DLIBXML2_WITH_FTP=OFF -DLIBXML2_WITH_ICU=OFF -DLIBXML2_WITH_MODULES=OFF -DLIBXML2_WITH_CATALOG=OFF
    -DLIBXML2_WITH_DOCB=OFF -DLIBXML2_WITH_LEGACY=OFF)
libzip_options=(-DBUILD_SHARED_LIBS=ON -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_GNUTLS=OFF
    -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_COMMONCRYPTO=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF
    -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF)
xlsxwriter_options=(-DBUILD_SHARED_LIBS=ON -DUSE_SYSTEM_MINIZIP=OFF -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF)
json_options=(-DJSON_BuildTests=OFF -DJSON_Install=ON)
gtest_options=(-DBUILD_SHARED_LIBS=OFF -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON)

build_dependencies() {
    build_qt
    build_zlib && chain_stamp zlib
    build_openssl && chain_stamp openssl
    build_cmake curl curl . "${curl_options[@]}" && chain_stamp curl
    build_cmake libxml2 libxml2 . "${libxml2_options[@]}"
    build_cmake libzip libzip . "${libzip_options[@]}"
    build_cmake libxlsxwriter libxlsxwriter . "${xlsxwriter_options[@]}"
    build_cmake nlohmann-json nlohmann-json3 . "${json_options[@]}"
    build_cmake googletest googletest . "${gtest_options[@]}"
    collect_licences
}

# The licence text of every library the program ships, from its Debian source package's copyright file.
collect_licences() {
    local licences="$toolchain/licences" package
    rm -rf "$licences"
    mkdir -p "$licences"
    for package in qtbase-opensource-src openssl curl zlib libzip libxlsxwriter libxml2 nlohmann-json3; do
        fetch_source "$package"
        cp "$source_dir/debian/copyright" "$licences/$package.txt"
    done
    cp /usr/share/doc/gcc-mingw-w64-base/copyright "$licences/gcc-runtime.txt" 2>/dev/null || true
    cp /usr/share/doc/mingw-w64-common/copyright "$licences/mingw-w64-runtime.txt" 2>/dev/null || true
}

# --- Wine, for what the build runs (the template writer) and for the tests --------------------------------------
# A private prefix of its own (the user's ~/.wine stays untouched); the DLLs come from the toolchain folder and
# the compiler's runtime folders. No Mono or Gecko: nothing here needs them.
winepath_of() { printf 'Z:%s' "${1//\//\\}"; }
gcc_dlls=$(dirname "$($target-gcc-posix -print-libgcc-file-name)")
pthread_dll=$($target-gcc-posix -print-file-name=libwinpthread-1.dll)
runtime_dlls=("$gcc_dlls/libstdc++-6.dll" "$gcc_dlls/libgcc_s_seh-1.dll" "$pthread_dll")
cat >"$toolchain/bin/tessaron-wine" <<WINE
#!/bin/sh
# Runs a Windows program of the cross build under Wine, with the Windows libraries on its path.
export WINEPREFIX="\${TESSARON_WINEPREFIX:-$toolchain/wineprefix}"
export WINEDEBUG="\${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml=\${WINEDLLOVERRIDES:+;\$WINEDLLOVERRIDES}"
export WINEPATH="$(winepath_of "$prefix/bin");$(winepath_of "$gcc_dlls");$(winepath_of "$(dirname "$pthread_dll")")"
exec /usr/lib/wine/wine64 "\$@"
WINE
chmod 755 "$toolchain/bin/tessaron-wine"

# --- The program ----------------------------------------------------------------------------------------------
build_program() {
    log "Building the Windows program for the service domain $domain"
    cmake -S "$top" -B "$top/build-windows" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$cmake_toolchain" \
        -DTESSARON_WINDOWS_PREFIX="$prefix" -DCMAKE_CROSSCOMPILING_EMULATOR="$toolchain/bin/tessaron-wine" \
        -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON -DSERVICE_DOMAIN="$domain" \
        -DTESSARON_WINDOWS_RUNTIME="$(IFS=';'; echo "${runtime_dlls[*]}")" \
        -DTESSARON_WINDOWS_LICENCES="$toolchain/licences" >/dev/null
    ninja -C "$top/build-windows" -j"$jobs"
}

# The NSIS installer and the zip, by CPack, in build-windows/.
package_program() {
    local version
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$top/build-windows/CMakeCache.txt")
    rm -f "$top/build-windows/Tessaron-Utility-"*-setup.exe "$top/build-windows/tessaron-utility-"*-windows.zip
    (cd "$top/build-windows" && cpack -G NSIS >cpack-nsis.log 2>&1 && cpack -G ZIP >cpack-zip.log 2>&1) ||
        { tail -30 "$top/build-windows/cpack-"*.log >&2; exit 1; }
    installer="build-windows/Tessaron-Utility-$version-setup.exe"
    zip="build-windows/tessaron-utility-$version-windows.zip"
    log "Made $installer ($(du -h "$top/$installer" | cut -f1)) and $zip ($(du -h "$top/$zip" | cut -f1))"
}

start=$SECONDS
build_dependencies
log "The Windows libraries are ready in $toolchain ($((SECONDS - start)) s)"
build_program
package_program
log "Built build-windows/tessaron-utility.exe and build-windows/cli/tessaron.exe for $domain in $((SECONDS - start)) s"
