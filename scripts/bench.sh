#!/usr/bin/env bash
# Benchmarks: install speed against dd and mcopy, sector transfers by phase,
# peak memory, and the loader's disk requests and boot time in QEMU. Prints
# the figures beside their targets; it fails only when a run itself fails.
# Arguments go to tests/bench/bench.py (--runs N, --boot-runs N, --skip-boot).
# With --dos first: the DOS build in DOSBox-X instead, timed in the guest
# (tests/bench/dos_bench.py; further arguments go to it, e.g. --sizes 1M,32M).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
BUILD=build/bench
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
if [ "${1:-}" = --dos ]; then
  shift
  cmake --build "$BUILD" --target vorlk16 dosmeter >/dev/null
  exec python3 tests/bench/dos_bench.py --build "$BUILD" "$@"
fi
cmake --build "$BUILD" --target vorlaken vorlaken_phases vorlaken_replay >/dev/null
exec python3 tests/bench/bench.py --build "$BUILD" "$@"
