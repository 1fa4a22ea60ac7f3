#!/usr/bin/env bash
# Sets up, builds (Release) and starts the utility in its working directory run/. Arguments go to cmake, such as
# -DSERVICE_DOMAIN=cloud.example.net; the build remembers them until given again.
# With no display the utility cannot be seen: TESSARON_XVFB=1 starts it on a virtual display all the same.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && "${TESSARON_XVFB:-}" != 1 ]]; then
    echo "No display: the utility is a desktop program and needs a desktop session." >&2
    echo "Run this in a terminal of the desktop, or log in with 'ssh -X' to show it on your own screen." >&2
    exit 1
fi
scripts/setup.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "$@" >/dev/null
ninja -C build-release -j"$(nproc)" tessaron-utility tessaron_template_workbook
domain=$(sed -n 's/^SERVICE_DOMAIN:STRING=//p' build-release/CMakeCache.txt)
echo "Built for the service domain $domain."
[[ "$domain" == tessaron.com ]] || echo "(Back to the default with: scripts/run.sh -DSERVICE_DOMAIN=tessaron.com)"
[[ -e "run/Tessaron Users Template.xlsx" ]] || cp "build-release/Tessaron Users Template.xlsx" run/
cd run
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    echo "Starting the utility on a virtual X display (xvfb-run), as TESSARON_XVFB=1 asks." >&2
    exec xvfb-run -a ../build-release/tessaron-utility
fi
exec ../build-release/tessaron-utility
