#!/usr/bin/env bash
# skiff.library exports its resident tag and its version text and nothing else; the
# native-object mark __abox__ is in the file but not exported.
#   exports_test.sh <skiff.library>
set -euo pipefail
file=$1
exported=$(nm -D --defined-only "$file" | awk '{ print $3 }' | sort | tr '\n' ' ')
if [[ $exported != "LibResident version " ]]; then
    echo "exported: $exported" >&2
    exit 1
fi
symbols=$(nm "$file")
if ! grep -q ' __abox__$' <<<"$symbols"; then
    echo "no __abox__ in $file" >&2
    exit 1
fi
