#!/usr/bin/env bash
# Benchmarks: install speed against dd and mcopy, sector transfers by phase,
# peak memory, and the loader's disk requests and boot time in QEMU. Prints
# the figures beside their targets; it fails only when a run itself fails.
# Arguments go to tests/bench/bench.py (--runs N, --boot-runs N, --skip-boot).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
BUILD=build/bench
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" --target vorlaken vorlaken_phases vorlaken_replay >/dev/null
exec python3 tests/bench/bench.py --build "$BUILD" "$@"
