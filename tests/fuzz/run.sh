#!/usr/bin/env bash
# Builds the fuzz preset and fuzzes one target, or all of them one after the
# other, for a bounded time each.
#
#   tests/fuzz/run.sh TARGET|all [SECONDS] [libFuzzer options...]
#   tests/fuzz/run.sh --merge TARGET|all
#
# TARGET is fuzz_appimage, fuzz_loader, fuzz_fat or fuzz_install; SECONDS
# defaults to 60. Each run first replays the committed corpus and the
# inputs in regressions/, then fuzzes from a working copy of the corpus in
# the build directory (the committed corpus is never written to), one
# process at a time; fuzz_install then runs fsck.fat over what it grew. A
# finding stops the script with status 1 and leaves the input under
# build/fuzz/artifacts/TARGET/; reproduce it with
# build/fuzz/tests/fuzz/TARGET FILE (VORLAKEN_FUZZ_VERBOSE=1 shows the
# program's own messages).
#
# --merge folds what the fuzzer found into the committed corpus, keeping
# only inputs that add coverage (then commit tests/fuzz/corpus/).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${VORLAKEN_FUZZ_BUILD:-$root/build/fuzz}
all_targets=(fuzz_appimage fuzz_loader fuzz_fat fuzz_install)

merge=0
if [ "${1:-}" = "--merge" ]; then
  merge=1
  shift
fi
[ $# -ge 1 ] || { sed -n '2,20p' "$0"; exit 2; }
which=$1
shift
seconds=60
if [ $merge -eq 0 ] && [ $# -ge 1 ] && [[ $1 =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
if [ "$which" = all ]; then
  targets=()
  for t in "${all_targets[@]}"; do [ -f "$here/$t.cpp" ] && targets+=("$t"); done
else
  targets=("$which")
fi

# The largest input each target is given: volume images need room for a
# FAT and a root directory, the rest are small files.
max_len() {
  case $1 in
    fuzz_fat|fuzz_install) echo 1048576 ;;
    *) echo 65536 ;;
  esac
}

cd "$root"
if [ ! -f "$build/build.ninja" ]; then
  cmake --preset fuzz -B "$build" >/dev/null
fi
cmake --build "$build" --target "${targets[@]}"

for t in "${targets[@]}"; do
  bin=$build/tests/fuzz/$t
  corpus=$here/corpus/$t
  work=$build/corpus/$t
  artifacts=$build/artifacts/$t
  mkdir -p "$work" "$artifacts"

  if [ $merge -eq 1 ]; then
    fresh=$(mktemp -d)
    "$bin" -merge=1 -max_len="$(max_len "$t")" -timeout=30 "$fresh" "$corpus" "$work" 2>&1 | tail -2
    rm -f "$corpus"/*
    cp "$fresh"/* "$corpus"/
    rm -rf "$fresh"
    echo "$t: corpus now $(ls "$corpus" | wc -l) files, $(du -sh "$corpus" | cut -f1)"
    continue
  fi

  echo "== $t: replaying the corpus and the regressions"
  "$here/replay.sh" "$bin" "$corpus" "$here/regressions/$t" >"$build/$t.replay.log" 2>&1 || {
    tail -40 "$build/$t.replay.log"
    echo "$t: a committed input fails (log: $build/$t.replay.log)"
    exit 1
  }

  echo "== $t: fuzzing for $seconds s"
  cp -n "$corpus"/* "$work"/ 2>/dev/null || true
  log=$build/$t.fuzz.log
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$(max_len "$t")" \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "$@" "$work" >"$log" 2>&1; then
    tail -60 "$log"
    echo "$t: FINDING (log: $log, input under $artifacts/)"
    exit 1
  fi
  grep -E '^#[0-9]+.*DONE' "$log" || true

  if [ "$t" = fuzz_install ]; then
    # fsck.fat is too slow to run on every input while fuzzing: run it over
    # the corpus the fuzzer has grown, clean images must stay clean.
    echo "== $t: fsck.fat over the corpus"
    VORLAKEN_FUZZ_FSCK=1 "$here/replay.sh" "$bin" "$work" "$here/regressions/$t" >"$build/$t.fsck.log" 2>&1 || {
      tail -40 "$build/$t.fsck.log"
      echo "$t: FINDING in the fsck pass (log: $build/$t.fsck.log)"
      exit 1
    }
    echo "fsck.fat: every clean image stayed clean"
  fi
done
