#!/usr/bin/env bash
# The main job on its built-in default: a fresh 1.44 MB floppy image, the
# bundled sample application installed onto it, and a headless boot in QEMU
# that shows what the screen shows.
#   scripts/demo.sh [WORKDIR]     (default: build/demo)
set -euo pipefail
cd "$(dirname "$0")/.."
# Only what the demo needs: no Windows, DOS or test tools.
scripts/setup.sh --demo
# The product build (preset release: no tests, so no GoogleTest), and of it
# only the program and the sample: the DOS and Windows programs are not
# needed here.
cmake --preset release >/dev/null
cmake --build --preset release --target vorlaken sample_qvb >/dev/null

work=${1:-build/demo}
mkdir -p "$work"
image=$work/floppy.img
rm -f "$image"
mkfs.fat -C "$image" 1440 >/dev/null
cp build/release/sample/SAMPLE.QVB "$work/SAMPLE.QVB"

echo "== vorlaken SAMPLE.QVB $image"
build/release/vorlaken "$work/SAMPLE.QVB" "$image"

echo
echo "== booting $image in QEMU (headless); the screen:"
screen=$work/screen.txt
rm -f "$screen"
set +e
timeout 60 qemu-system-i386 -display none -no-reboot -m 64 \
  -drive file="$image",if=floppy,format=raw -boot a \
  -debugcon file:"$screen" -device isa-debug-exit,iobase=0xf4,iosize=0x04
status=$?
set -e
# The sample copies the text screen to the debug port, then reports through
# the exit device: 0 (QEMU status 1) when its data section arrived intact.
# Trailing blanks and empty lines of the 80x25 screen are left out.
sed -e 's/ *$//' "$screen" | awk 'NF { last = NR } { line[NR] = $0 } END { for (i = 1; i <= last; i++) print line[i] }'
echo
case $status in
  1) echo "== the sample application ran and found its sections intact" ;;
  124) echo "== QEMU did not finish within 60 s"; exit 1 ;;
  *) echo "== the sample application reported a fault (QEMU status $status)"; exit 1 ;;
esac
