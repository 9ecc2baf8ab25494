#!/bin/sh
# The code of each kernel set stays in the objects of that set: every symbol
# in a namespace ostra::quorvex::kernels_<set> is defined by one object file,
# which gives other files that set's entry point and nothing else (no weak
# copy of an inline function or template the linker could hand to baseline
# code or to another set), and the shared library exports none of them.
#   kernel_symbols_test.sh ENGINE_ARCHIVE SHARED_LIBRARY
set -eu
archive=$1
library=$2
symbols=$(mktemp)
trap 'rm -f "$symbols"' EXIT

# member <tab> binding letter <tab> demangled name, for every defined symbol.
nm -A -C --defined-only "$archive" 2>/dev/null |
    sed -n 's/^[^:]*:\([^:]*\):[0-9a-f]* \([A-Za-z]\) \(.*\)$/\1\t\2\t\3/p' > "$symbols"
if [ ! -s "$symbols" ]; then
    echo "no symbols read from $archive"
    exit 1
fi

status=0
sets=$(grep -o 'ostra::quorvex::kernels_[a-z0-9_]*::' "$symbols" | sort -u)
if [ -z "$sets" ]; then
    echo "no kernel set found in $archive"
    exit 1
fi
for set in $sets; do
    members=$(awk -F '\t' -v set="$set" 'index($3, set) == 1 { print $1 }' "$symbols" | sort -u)
    if [ "$(echo "$members" | wc -l)" -ne 1 ]; then
        echo "${set%::} is defined by several objects:" $members
        status=1
        continue
    fi
    # Upper-case bindings are global, weak ones (V, W) too; the runtime's
    # personality reference is one per object and is no kernel code.
    exported=$(awk -F '\t' -v member="$members" \
        '$1 == member && $2 ~ /[A-Z]/ && $2 != "U" && $3 !~ /^DW\.ref\./ { print $3 }' "$symbols")
    count=$(printf '%s\n' "$exported" | grep -c . || true)
    outside=$(printf '%s\n' "$exported" | grep -v -F "$set" || true)
    if [ "$count" -ne 1 ] || [ -n "$outside" ]; then
        echo "$members must give other files one entry point of ${set%::} and nothing else; it gives:"
        printf '%s\n' "$exported" | sed 's/^/  /'
        status=1
    fi
done

leaked=$(nm -D -C --defined-only "$library" | grep 'ostra::quorvex::kernels_' || true)
if [ -n "$leaked" ]; then
    echo "$library exports kernel code:"
    printf '%s\n' "$leaked" | sed 's/^/  /'
    status=1
fi
[ "$status" -eq 0 ] && echo "kernel sets:" $sets
exit $status
