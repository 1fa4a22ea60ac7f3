#!/usr/bin/env bash
# The layout check on small trees in a temporary folder: a sound tree passes, and every tree in the table below,
# each the sound one with one fault, fails with a line that names the faulty file.
set -uo pipefail
check="$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-layout.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A sound tree: each folder holds a header and a source that includes it and what its layer may use.
sound_tree() {
    local tree=$1
    mkdir -p "$tree"/{platform,text,service,workbook,settings,operations,app,cli,tools/cloudsim}
    printf '#pragma once\n' >"$tree/platform/clock.h"
    printf '#include "platform/clock.h"\n#include <unistd.h>\n#include <windows.h>\n' >"$tree/platform/clock.cpp"
    printf '#pragma once\n' >"$tree/text/utf8.h"
    printf '#include "text/utf8.h"\n' >"$tree/text/utf8.cpp"
    printf '#pragma once\n#include "text/utf8.h"\n' >"$tree/service/client.h"
    printf '#include "service/client.h"\n#include <string>\n' >"$tree/service/client.cpp"
    printf '#pragma once\n' >"$tree/workbook/reader.h"
    printf '#include "workbook/reader.h"\n#include <text/utf8.h>\n#include "platform/clock.h"\n' >"$tree/workbook/reader.cpp"
    printf '#pragma once\n' >"$tree/settings/store.h"
    printf '#include "settings/store.h"\n#include "text/utf8.h"\n' >"$tree/settings/store.cpp"
    printf '#pragma once\n#include "service/client.h"\n#include "workbook/reader.h"\n' >"$tree/operations/core.h"
    printf '#include "core.h"\n#include "buildconfig.h"\n' >"$tree/operations/core.cpp"
    printf '#pragma once\n' >"$tree/app/ui_mainwindow.h"
    printf '#include "app/ui_mainwindow.h"\n#include "operations/core.h"\n#include "settings/store.h"\n' \
        >"$tree/app/ui_mainwindow.cpp"
    printf '#include "app/ui_mainwindow.h"\n' >"$tree/app/main.cpp"
    printf '#pragma once\n' >"$tree/cli/command.h"
    printf '#include "cli/command.h"\n#include "operations/core.h"\n#include "settings/store.h"\n' \
        >"$tree/cli/command.cpp"
    printf '#pragma once\n' >"$tree/tools/cloudsim/sim.h"
    printf '#include "cloudsim/sim.h"\n#include "workbook/reader.h"\n' >"$tree/tools/cloudsim/sim.cpp"
}

# name | file to write | its content | text the complaint must hold
cases=(
    'angle brackets|operations/extra.cpp|#include <app/ui_mainwindow.h>|operations/extra.cpp includes app/ui_mainwindow.h: operations may not use app'
    'relative path up|operations/extra.cpp|#include "../app/ui_mainwindow.h"|operations/extra.cpp includes ../app/ui_mainwindow.h (app/ui_mainwindow.h)'
    'relative path through a folder|text/extra.cpp|#include "text/../service/client.h"|text may not use service'
    'indented and spaced|workbook/extra.cpp|  #  include "service/client.h"|workbook/extra.cpp includes service/client.h'
    'tab before include|workbook/extra.cpp|#	include	<settings/store.h>|workbook may not use settings'
    'header .hpp|text/extra.hpp|#include "workbook/reader.h"|text/extra.hpp includes'
    'header .hh|text/extra.hh|#include "workbook/reader.h"|text/extra.hh includes'
    'header .hxx|text/extra.hxx|#include "workbook/reader.h"|text/extra.hxx includes'
    'inline part .inl|text/extra.inl|#include "workbook/reader.h"|text/extra.inl includes'
    'inline part .ipp|text/extra.ipp|#include "workbook/reader.h"|text/extra.ipp includes'
    'source .c|text/extra.c|#include "workbook/reader.h"|text/extra.c includes'
    'source .cc|text/extra.cc|#include "workbook/reader.h"|text/extra.cc includes'
    'source .cxx|text/extra.cxx|#include "workbook/reader.h"|text/extra.cxx includes'
    'operations uses settings|operations/extra.cpp|#include "settings/store.h"|operations may not use settings'
    'a front end used by operations|operations/extra.cpp|#include "cli/command.h"|nothing may use cli'
    'the command line used by the window|app/extra.cpp|#include "cli/command.h"|nothing may use cli'
    'the window used by the command line|cli/extra.cpp|#include "app/ui_mainwindow.h"|cli may not use app'
    'the simulator used by the product|service/extra.cpp|#include "cloudsim/sim.h"|service may not use tools'
    'the window outside its adapters|app/busy.cpp|#include "app/ui_mainwindow.h"|only app/ui_*.cpp and app/main.cpp may'
    'a header not there yet|text/extra.h|#include "service/planned.h"|text may not use service'
    'a POSIX header outside the platform layer|workbook/extra.cpp|#include <unistd.h>|only platform/ may include'
    'a POSIX folder header outside the platform layer|service/extra.cpp|#include <sys/socket.h>|only platform/ may include'
    'a Windows header outside the platform layer|settings/extra.cpp|#include <windows.h>|only platform/ may include'
    'own header not seen|text/hidden.cpp|#define X\n#import "text/hidden.h"|text/hidden.cpp: found no include of its own header'
)

failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

tree="$work/sound"
sound_tree "$tree"
if ! output=$("$check" "$tree" 2>&1); then
    fail "the sound tree: $output"
fi

for entry in "${cases[@]}"; do
    IFS='|' read -r name file content expected <<<"$entry"
    tree="$work/case"
    rm -rf "$tree"
    sound_tree "$tree"
    printf "$content\n" >"$tree/$file"
    [[ "$name" != 'own header not seen' ]] || printf '#pragma once\n' >"$tree/text/hidden.h"
    if output=$("$check" "$tree" 2>&1); then
        fail "$name: passed ($output)"
    elif [[ "$output" != *"$expected"* ]]; then
        fail "$name: said '$output', not '$expected'"
    fi
done

# Trees the check cannot have read: nothing there at all, and sources without a single include.
mkdir -p "$work/empty"
output=$("$check" "$work/empty" 2>&1) && fail "an empty tree passed ($output)"
tree="$work/bare"
sound_tree "$tree"
find "$tree" -type f -exec sed -i '/include/d' {} +
find "$tree" -name '*.cpp' -exec sh -c 'mv "$1" "${1%.cpp}_impl.cpp"' _ {} \;
if output=$("$check" "$tree" 2>&1); then
    fail "a tree without includes passed ($output)"
elif [[ "$output" != *"nothing was checked"* ]]; then
    fail "a tree without includes: said '$output'"
fi

echo "$((${#cases[@]} + 3 - failures)) of $((${#cases[@]} + 3)) trees judged right"
[[ $failures -eq 0 ]]
