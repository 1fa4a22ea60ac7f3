#!/usr/bin/env bash
# Draws run/NewTessaronLogo.png and the menu icons in packaging/icons/ again with our own logo program.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-logo -G Ninja -DBUILD_TESTING=OFF >/dev/null
ninja -C build-logo tessaron-makelogo >/dev/null
export QT_QPA_PLATFORM=offscreen
build-logo/tools/logo/tessaron-makelogo run/NewTessaronLogo.png
mkdir -p packaging/icons
for size in 16 22 24 32 48 64 128 256; do
    build-logo/tools/logo/tessaron-makelogo --icon "$size" "packaging/icons/$size.png"
done
