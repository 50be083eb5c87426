"""Builds the Windows programs for the tests under Wine and a Wine prefix
template, and prints which program the tests run ("testing VORLAKEN.EXE (PE
i386)"). The product (preset win32) is always built; the x86_64 build
(preset win64) only where 32-bit Wine cannot run, for the tests to run in
its place. Run from anywhere; CTest runs it as the set-up step of those
tests, and scripts/test.sh with --no-prefix before CTest, so that its log
names the program under test.

    prepare.py [--no-prefix]
"""
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
import winehelp  # noqa: E402


def build(preset):
    subprocess.run(["cmake", "--preset", preset], cwd=SOURCE, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", preset], cwd=SOURCE, check=True)


def main():
    build("win32")
    if winehelp.WINE32_PROBLEM:
        build("win64")
    if not winehelp.wine_available():
        print("Wine is not installed: the tests under Wine will skip")
        return
    print(winehelp.under_test(), flush=True)
    if "--no-prefix" in sys.argv[1:]:
        return
    # A new template every run, so that nothing from an earlier run leaks in.
    shutil.rmtree(winehelp.TEMPLATE, ignore_errors=True)
    winehelp.make_prefix(winehelp.TEMPLATE)
    print("Wine prefix template ready:", winehelp.TEMPLATE)


if __name__ == "__main__":
    main()
