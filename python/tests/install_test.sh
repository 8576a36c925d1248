#!/usr/bin/env bash
# Installs the package the way the README says (a venv, pip --no-build-isolation) from a copy
# of python/ in <work>, so that the build leaves nothing in the source tree, and runs the
# package and wire tests with the installed package alone.
#
#   install_test.sh <python> <repository> <work>
set -euo pipefail
python=$1 repository=$2 work=$3

rm -rf "$work"
mkdir -p "$work"
cp -r "$repository/python" "$work/source"
rm -rf "$work/source/tests" "$work/source/build"
"$python" -m venv --system-site-packages "$work/venv"
SKIFF_SOURCE_DIR=$repository "$work/venv/bin/pip" install --no-build-isolation --no-deps \
    --quiet "$work/source"
cd "$work"
PYTHONDONTWRITEBYTECODE=1 "$work/venv/bin/python" -m pytest -q -p no:cacheprovider \
    "$repository/python/tests/test_package.py" "$repository/python/tests/test_wire.py"
# The package is the installed one, with its own libraries beside it.
"$work/venv/bin/python" -c '
import os, skiff
folder = os.path.dirname(skiff.__file__)
assert folder.startswith(os.path.realpath("venv")) or folder.startswith(os.path.abspath("venv")), folder
assert os.path.isfile(os.path.join(folder, "skiff.library")), folder
'
