#!/usr/bin/env python3
"""VexoWidget maps no GUI toolkit unless it opens a window: every library the dynamic loader
brings in for a run that draws, taps and prints is listed, and GTK (or GDK) is not among them.
Usage: no_toolkit.py PATH/TO/VexoWidget
"""

import os
import subprocess
import sys
import tempfile


def main():
    widget = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, VEXO_APP_GROUP_CONTAINERS=os.path.join(tmp, "AppGroups"), LD_DEBUG="files",
                   LD_DEBUG_OUTPUT=os.path.join(tmp, "loader"))
        got = subprocess.run([widget, "--png", os.path.join(tmp, "w.png"), "--json", "--update"], capture_output=True, env=env)
        if got.returncode != 0:
            print("FAIL: VexoWidget --png --json:", got.returncode, got.stderr.decode(errors="replace"), file=sys.stderr)
            return 1
        loaded = "".join(open(os.path.join(tmp, name), errors="replace").read() for name in os.listdir(tmp) if name.startswith("loader"))
    if "libcairo" not in loaded:
        print("FAIL: the loader's list does not even show the renderer's libraries", file=sys.stderr)
        return 1
    toolkit = sorted({word for word in loaded.split() if "libgtk" in word or "libgdk-" in word or "VexoWidgetWindow" in word})
    if toolkit:
        print("FAIL: VexoWidget without --window loaded", ", ".join(toolkit), file=sys.stderr)
        return 1
    print("VexoWidget without --window maps no toolkit")
    return 0


if __name__ == "__main__":
    sys.exit(main())
