#!/usr/bin/env bash
# Makes the packages in build/packages:
#   vorlaken_<version>_<arch>.deb   the POSIX build (preset release), with
#                                   the man page
#   vorlaken-<version>-win32.zip    VORLAKEN.EXE, VORLK16.EXE and README.TXT
#                                   (preset win32: needs g++-mingw-w64-i686)
# Usage: scripts/package.sh [deb|zip]   (both when none is named)
set -euo pipefail
cd "$(dirname "$0")/.."
out="$PWD/build/packages"
mkdir -p "$out"
what="${1:-all}"
if [ "$what" = all ] || [ "$what" = deb ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release
  cpack -G DEB --config build/release/CPackConfig.cmake -B "$out"
fi
if [ "$what" = all ] || [ "$what" = zip ]; then
  cmake --preset win32 >/dev/null
  cmake --build --preset win32
  cpack -G ZIP --config build/win32/CPackConfig.cmake -B "$out"
fi
rm -rf "$out/_CPack_Packages"
ls -l "$out"
