#!/usr/bin/env bash
# The whole test suite: set-up, every build, then all tests through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# As many compile jobs as the machine has cores, in the nested builds (the
# Windows and DOS programs, the fuzz targets) as well: ninja's default of two
# more than that only makes a busy machine busier.
export CMAKE_BUILD_PARALLEL_LEVEL="$(nproc)"
cmake --preset host -DVORLAKEN_TESTS=ON >/dev/null
cmake --build --preset host
# The Windows programs, and the line that names the one the tests under Wine
# run ("testing VORLAKEN.EXE (PE i386)"), which CTest would keep to itself.
python3 tests/wine/prepare.py --no-prefix
ctest --preset host "$@"
# Fuzz targets: replay the corpus and the regressions, then a bounded run of
# each target, from a fixed seed so that a run can be repeated.
tests/fuzz/run.sh all "${VORLAKEN_FUZZ_SECONDS:-60}" -seed="${VORLAKEN_FUZZ_SEED:-1}"
