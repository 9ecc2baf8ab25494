#!/bin/sh
# Calls go downward only, and so do includes: no file of src/ includes a file
# of a layer above its own. The layers, highest first:
#   6  registration.cpp, r_package/   the R routines
#   5  flat_interface/                the exported C functions
#   4  engine/dense/                  the dense index
#   3  engine/graph/                  the graph and its containers
#   2  engine/metrics/                scalar kinds, metrics, kernels, exact search
#   1  engine/memory/                 errors, allocators, arenas, io, platform
#   0  engine/*.hpp                   the engine's shared texts (messages, version)
#   include_layers_test.sh SOURCE_ROOT
set -eu
src=$1/src

# layer PATH: the layer of a path relative to src/, or nothing outside them.
layer() {
    case $1 in
    registration.cpp | r_package/*) echo 6 ;;
    flat_interface/*) echo 5 ;;
    engine/dense/*) echo 4 ;;
    engine/graph/*) echo 3 ;;
    engine/metrics/*) echo 2 ;;
    engine/memory/*) echo 1 ;;
    engine/*/*) echo unknown ;;
    engine/*) echo 0 ;;
    *) echo unknown ;;
    esac
}

status=0
files=$(cd "$src" && find . -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.c' \) | sed 's|^\./||' | sort)
for file in $files; do
    own=$(layer "$file")
    if [ "$own" = unknown ]; then
        echo "src/$file is in no layer: add its folder to this check and to docs/architecture.md"
        status=1
        continue
    fi
    for included in $(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$src/$file"); do
        # A name beside the file, else a path from src/; anything else is not ours.
        beside=$(dirname "$file")/$included
        if [ -f "$src/$beside" ]; then
            target=${beside#./}
        elif [ -f "$src/$included" ]; then
            target=$included
        else
            continue
        fi
        theirs=$(layer "$target")
        if [ "$theirs" = unknown ] || [ "$theirs" -gt "$own" ]; then
            echo "src/$file (layer $own) includes src/$target (layer $theirs), which is above it"
            status=1
        fi
    done
done
[ "$status" -eq 0 ] && echo "$(echo "$files" | wc -l) files include only their own layer or those below"
exit $status
