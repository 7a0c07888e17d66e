#!/usr/bin/python3
"""What a screen reader finds in VexoWidget --window: a button for each tile in view, named by
its song title, on the desktop's accessibility bus. Run under xvfb-run and dbus-run-session.
Usage: window_a11y.py --widget PATH --group GROUP
"""

import argparse
import os
import sys
import tempfile
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window as live  # noqa: E402

WAIT = 20


def buttons_of(application):
    found = []

    def walk(node):
        if node is None:
            return
        if node.get_role_name() in ("button", "push button"):
            found.append(node.get_name())
        for i in range(node.get_child_count()):
            walk(node.get_child_at_index(i))

    walk(application)
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--widget", required=True)
    parser.add_argument("--group", required=True)
    args = parser.parse_args()
    titles = ["Harbour Lights", "Paper Lanterns", "Low Tide", "Quiet Engines", "Not in view"]
    with tempfile.TemporaryDirectory() as tmp:
        env, _, _ = live.environment(tmp, args.group, titles)
        window = live.Window(args.widget, env)
        if window.next_line()[0] is None:
            print("FAIL: the window did not open:", window.close(), window.stderr, file=sys.stderr)
            return 1
        deadline = time.monotonic() + WAIT
        buttons = []
        while time.monotonic() < deadline and buttons != titles[:4]:
            desktop = Atspi.get_desktop(0)
            for i in range(desktop.get_child_count()):
                application = desktop.get_child_at_index(i)
                if application is not None and application.get_process_id() == window.process.pid:
                    buttons = buttons_of(application)
            time.sleep(0.1)
        window.close()
    if buttons != titles[:4]:
        print("FAIL: the screen reader finds the buttons %r, not %r" % (buttons, titles[:4]), file=sys.stderr)
        return 1
    print("each tile in view is a button named by its song:", ", ".join(buttons))
    return 0


if __name__ == "__main__":
    sys.exit(main())
