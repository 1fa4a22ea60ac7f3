#!/usr/bin/env bash
# Fails when an include runs against the layers: app -> operations -> service, workbook, settings -> text.
# Only the window's adapters (app/ui_*.cpp) and the entry point include app/ui_mainwindow.h.
set -uo pipefail
cd "$(dirname "$0")/.."

status=0
complain() {
    echo "layout: $1"
    status=1
}

# Includes of our own folders, as "file:folder".
includes() {
    grep -HoE '^#include "(app|operations|service|workbook|settings|text|tools)/[^"]+"' -r "$@" --include='*.h' \
        --include='*.cpp' --include='*.c' | sed -E 's/:#include "/:/; s/"$//'
}

while IFS=: read -r file target; do
    if [[ "$target" == app/ui_mainwindow.h && ! "$file" =~ ^app/(ui_[a-z_]+\.(cpp|h)|main\.cpp)$ ]]; then
        complain "$file includes $target; only app/ui_*.cpp may"
    fi
done < <(includes app settings service workbook operations text tools)

check_folder() {
    local folder=$1
    shift
    local allowed="$*"
    while IFS=: read -r file target; do
        local to=${target%%/*}
        [[ "$to" == "$folder" ]] && continue
        [[ " $allowed " == *" $to "* ]] || complain "$file includes $target: $folder may not use $to"
    done < <(includes "$folder")
}
check_folder text
check_folder service text
check_folder workbook text
check_folder settings text
check_folder operations service workbook text
# tessaron, the command-line program: the operations and below, never the window.
check_folder cli operations service workbook settings text

[[ $status -eq 0 ]] && echo "layout: every include points down the layers"
exit $status
