"""Builds the two Windows presets and a Wine prefix template for the tests
under Wine. Run from anywhere; CTest runs it as the set-up step of those
tests."""
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
import winehelp  # noqa: E402


def main():
    for preset in ("win64", "win32"):
        subprocess.run(["cmake", "--preset", preset], cwd=SOURCE, check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", "--preset", preset], cwd=SOURCE, check=True)
    template = os.path.join(SOURCE, "build", "win64", "wine-template")
    if not winehelp.wine_available():
        print("Wine is not installed: the tests under Wine will skip")
        return
    # A new template every run, so that nothing from an earlier run leaks in.
    shutil.rmtree(template, ignore_errors=True)
    winehelp.make_prefix(template)
    print("Wine prefix template ready:", template)


if __name__ == "__main__":
    main()
