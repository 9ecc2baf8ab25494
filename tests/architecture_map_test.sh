#!/bin/sh
# docs/architecture.md is the map of the code: it names every file of src/,
# and every source file it names exists.
#   architecture_map_test.sh SOURCE_ROOT
set -eu
root=$1
map=$root/docs/architecture.md
status=0

for path in $(cd "$root/src" && find . -type f ! -name '*.o' ! -name '*.so' ! -name '*.dll' ! -name Makevars | sort); do
    name=$(basename "$path")
    pattern=$(printf '%s' "$name" | sed 's/[.]/[.]/g')
    if ! grep -q -E "[\`/]$pattern\`" "$map"; then
        echo "docs/architecture.md does not say what src/${path#./} is"
        status=1
    fi
done

for name in $(grep -o -E '`[A-Za-z0-9_]+[.](cpp|hpp|h|c|sh)`' "$map" | tr -d '`' | sort -u); do
    if [ -z "$(find "$root/src" "$root/tests" -name "$name" -print -quit)" ]; then
        echo "docs/architecture.md names $name, which is no file of src/ or tests/"
        status=1
    fi
done
[ "$status" -eq 0 ] && echo "the map names every file of src/"
exit $status
