#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian 12 machine.
# Safe to run again: it only calls apt-get when something is missing.
#   scripts/setup.sh           everything scripts/test.sh needs: the Windows
#                              build (MinGW, Wine with its 32-bit part),
#                              Bochs, clang for the fuzz targets, lintian,
#                              Node.js and npm for the DOS tests
#   scripts/setup.sh --demo    only what scripts/demo.sh needs: the POSIX
#                              build (compiler, CMake, Ninja, NASM, Python)
#                              and the floppy image's tools and QEMU to boot it
set -euo pipefail

# The demo builds the program and the sample (compiler, CMake, Ninja, NASM,
# Python), makes a floppy image (dosfstools; mtools for a look inside it)
# and boots it headless in QEMU.
DEMO_PACKAGES=(
  build-essential cmake ninja-build python3 nasm
  dosfstools mtools qemu-system-x86
)
PACKAGES=(
  "${DEMO_PACKAGES[@]}" xxd fdisk groff-base bash-completion
  syslinux-common bochs bochsbios vgabios
  libgtest-dev libgmock-dev libbenchmark-dev
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine64
  clang lintian strace python3-fusepy fuse3
)

demo=0
case "${1:-}" in
  --demo) demo=1 ;;
  "") ;;
  *) echo "usage: scripts/setup.sh [--demo]" >&2; exit 2 ;;
esac

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq -o DPkg::Lock::Timeout=900 "${APT_OPTIONS[@]}" \
    "${missing[@]}" >/dev/null
}

if [ $demo -eq 1 ]; then
  # The demo boots QEMU headless: none of its recommended packages (the
  # GTK and SDL display, UEFI firmware) are needed.
  APT_OPTIONS=(--no-install-recommends)
  install_missing "${DEMO_PACKAGES[@]}"
  exit 0
fi

APT_OPTIONS=()
install_missing "${PACKAGES[@]}"
# The product VORLAKEN.EXE is an i686 program: Wine runs it with Debian's
# 32-bit Wine (about 3 minutes and 700 MiB on a fresh machine). Wine prefixes
# made before it is installed cannot run 32-bit programs.
if ! dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q "install ok installed"; then
  $SUDO dpkg --add-architecture i386
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=900 wine32:i386 >/dev/null
fi
# Node.js and npm run the DOS emulator of the DOS build's tests, which npm
# fetches from the npm registry on the first run; the machine image usually
# brings them, Debian's packages are the fallback.
if ! command -v npm >/dev/null 2>&1; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq nodejs npm >/dev/null
fi
