#!/usr/bin/env bash
# Programs that are clients of skiff.library carry none of its routines: they reach the library
# only by opening it and calling through its vectors.
#   clients_test.sh <library archive> <program>...
set -euo pipefail
archive=$1
shift
# The library's own definitions (code and data); weak ones are inline code of the headers.
library=$(nm --defined-only -g "$archive" | awk 'NF == 3 && $2 ~ /^[TDRB]$/ { print $3 }' | sort -u)
if [[ -z $library ]]; then
    echo "no definitions found in $archive" >&2
    exit 1
fi
status=0
for program in "$@"; do
    common=$(comm -12 <(echo "$library") \
        <(nm --defined-only "$program" | awk 'NF == 3 { print $3 }' | sort -u))
    if [[ -n $common ]]; then
        echo "$program holds routines of the library: ${common//$'\n'/ }" >&2
        status=1
    fi
done
exit $status
