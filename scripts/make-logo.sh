#!/usr/bin/env bash
# Draws run/NewTessaronLogo.png again with our own logo program.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-logo -G Ninja -DBUILD_TESTING=OFF >/dev/null
ninja -C build-logo tessaron-makelogo >/dev/null
QT_QPA_PLATFORM=offscreen build-logo/tools/logo/tessaron-makelogo run/NewTessaronLogo.png
