#!/bin/sh
# The R package compiles the sources its Makevars lists; every source of the
# engine, the flat interface and the R routines must be on that list (in Makevars.in, from which configure writes Makevars), and
# nothing else.
set -eu
src=$1/src
listed=$(sed -n '/^SOURCES = /,/^OBJECTS/{/^OBJECTS/!p;}' "$src/Makevars.in" | grep -o '[a-z0-9_/]*\.cpp' | sort)
present=$(cd "$src" && { ls *.cpp flat_interface/*.cpp r_package/*.cpp; find engine -name "*.cpp"; } | sort)
if [ "$listed" != "$present" ]; then
    echo "src/Makevars.in SOURCES differ from the tree:"
    echo "$listed" > /tmp/makevars-listed.$$
    echo "$present" | diff /tmp/makevars-listed.$$ - || true
    rm -f /tmp/makevars-listed.$$
    exit 1
fi
