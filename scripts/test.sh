#!/usr/bin/env bash
# The whole test suite: set-up, every build, then all tests through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset host >/dev/null
cmake --build --preset host
ctest --preset host "$@"
