#!/usr/bin/env bash
# The whole test suite: set-up, every build, then all tests through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset host -DVORLAKEN_TESTS=ON >/dev/null
cmake --build --preset host
# The Windows programs, and the line that names the one the tests under Wine
# run ("testing VORLAKEN.EXE (PE i386)"), which CTest would keep to itself.
python3 tests/wine/prepare.py --no-prefix
ctest --preset host "$@"
# Fuzz targets: replay the corpus and the regressions, then a bounded run of
# each target, from a fixed seed so that a run can be repeated.
tests/fuzz/run.sh all "${VORLAKEN_FUZZ_SECONDS:-60}" -seed="${VORLAKEN_FUZZ_SEED:-1}"
