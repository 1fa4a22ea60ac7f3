#!/usr/bin/env bash
# Sets up, builds (Release) and starts the utility in its working directory run/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "$@" >/dev/null
ninja -C build-release tessaron-utility
cd run
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    echo "No display found: starting the utility on a virtual X display (xvfb-run)." >&2
    exec xvfb-run -a ../build-release/tessaron-utility
fi
exec ../build-release/tessaron-utility
