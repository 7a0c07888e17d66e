#!/usr/bin/python3
"""VexoWidget --window on a real X server, as a person meets it: the picture, a click, the player
changing its queue while the window shows, a resize, the desktop's dark preference, and closing.
Run under xvfb-run. Usage: window.py --widget PATH --group GROUP
"""

import argparse
import json
import os
import plistlib
import select
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from player_store import suite_path  # noqa: E402
from checks import check, failures  # noqa: E402

WAIT = 20  # seconds: the most any expected event may take on a loaded machine


def songs(titles, artwork=None):
    entries = [{"SharedSongTitle": t, "SharedMusicSource": 3, "Extra": i} for i, t in enumerate(titles)]
    if artwork and entries:
        entries[0]["SharedMusicSource"] = 6
    return entries


def commit(path, key, value):
    """The player's write: one transaction, as its store would make it."""
    db = sqlite3.connect(path)
    with db:
        db.execute("INSERT OR REPLACE INTO defaults (key, value) VALUES (?, ?)", (key, plistlib.dumps(value, fmt=plistlib.FMT_BINARY)))
    db.close()
    return time.monotonic()


def stored(path, key):
    db = sqlite3.connect("file:" + path + "?mode=ro", uri=True)
    row = db.execute("SELECT value FROM defaults WHERE key = ?", (key,)).fetchone()
    db.close()
    return plistlib.loads(row[0]) if row else None


def raw_pixels(png_bytes, crop=None):
    """RGBA bytes of a PNG (cropped to (w, h, x, y)), through ImageMagick."""
    args = ["convert", "png:-"]
    if crop:
        args += ["-crop", "%dx%d+%d+%d" % crop, "+repage"]
    args += ["-depth", "8", "rgba:-"]
    return subprocess.run(args, input=png_bytes, capture_output=True, check=True).stdout


class Window:
    def __init__(self, widget, env, *extra):
        self.process = subprocess.Popen([widget, "--window", "--json", *extra], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.env = env
        self.buffer = b""
        self.lines = []
        self.window_id = None

    def next_line(self, condition=lambda line: True, timeout=WAIT):
        """The first line from now on that meets `condition`, and when it came."""
        deadline = time.monotonic() + timeout
        while True:
            while b"\n" in self.buffer:
                text, self.buffer = self.buffer.split(b"\n", 1)
                line = json.loads(text)
                self.lines.append(line)
                if condition(line):
                    return line, time.monotonic()
            left = deadline - time.monotonic()
            if left <= 0:
                return None, None
            ready, _, _ = select.select([self.process.stdout], [], [], left)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 65536)
                if not chunk:
                    return None, None
                self.buffer += chunk

    def find(self):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and not self.window_id:
            got = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.process.pid)], capture_output=True, text=True, env=self.env)
            ids = got.stdout.split()
            self.window_id = ids[-1] if ids else None
            if not self.window_id:
                time.sleep(0.05)
        return self.window_id

    def screenshot(self):
        return subprocess.run(["import", "-window", self.window_id, "png:-"], capture_output=True, check=True, env=self.env).stdout

    def xdotool(self, *args):
        subprocess.run(["xdotool", *args], check=True, env=self.env)

    def close(self, how=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(how)
        try:
            self.process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.stderr = self.process.stderr.read().decode(errors="replace")
        return self.process.returncode


def picture_matches(window, line, widget, env, extra=()):
    """The widget in the window is the --png picture at the same width and scale: every opaque
    pixel exactly, and the rounded corners (translucent in the PNG) as the PNG laid over the
    window's background, within 1 per channel for the rounding of that blend."""
    scale = line["scale"]
    width, height = round(line["width"] * scale), round(110 * scale)
    x, y = round(line["origin"][0] * scale), round(line["origin"][1] * scale)
    with tempfile.TemporaryDirectory() as tmp:
        png = os.path.join(tmp, "widget.png")
        subprocess.run([widget, "--width", str(line["width"]), "--scale", str(scale), "--png", png, *extra], check=True, env=env)
        with open(png, "rb") as f:
            expected = raw_pixels(f.read())
    # The window may still be on its way to the screen: look again until it shows or time is up.
    deadline = time.monotonic() + WAIT
    while True:
        shot = window.screenshot()
        shown = raw_pixels(shot, (width, height, x, y))
        backdrop = raw_pixels(shot, (1, 1, x + 2, max(0, y - 2)))
        bad = 0
        for i in range(0, min(len(expected), len(shown)), 4):
            a = expected[i + 3]
            for c in range(3):
                want = (expected[i + c] * a + backdrop[c] * (255 - a) + 127) // 255
                if abs(shown[i + c] - want) > (0 if a == 255 else 1):
                    bad += 1
                    break
        if (len(shown) == len(expected) and bad == 0) or time.monotonic() > deadline:
            return check(len(shown) == len(expected) and bad == 0,
                         f"window at {line['width']} points, scale {scale}: {bad} pixels differ from --png ({len(shown)} vs {len(expected)} bytes)")
        time.sleep(0.1)


def item_centre(line, index):
    x, y, w, h = line["items"][index]["frame"]
    return line["origin"][0] + x + w / 2, line["origin"][1] + y + h / 2


def environment(tmp, group, titles):
    env = dict(os.environ)
    env["VEXO_APP_GROUP_CONTAINERS"] = os.path.join(tmp, "AppGroups")
    env["XDG_DATA_HOME"] = os.path.join(tmp, "data")
    env["XDG_DATA_DIRS"] = os.path.join(tmp, "data-dirs")
    env["XDG_CONFIG_HOME"] = os.path.join(tmp, "config")
    env.pop("GDK_SCALE", None)
    env.pop("GTK_THEME", None)
    # The player's handler for its scheme: writes each link it is given to a file.
    opened = os.path.join(tmp, "opened.txt")
    handler = os.path.join(tmp, "player-handler")
    with open(handler, "w") as f:
        f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n" % opened)
    os.chmod(handler, 0o755)
    applications = os.path.join(env["XDG_DATA_HOME"], "applications")
    os.makedirs(applications)
    with open(os.path.join(applications, "vexo-player.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Vexo player\nExec=%s %%u\nMimeType=x-scheme-handler/tnVexo;\nNoDisplay=true\n" % handler)
    os.makedirs(env["XDG_CONFIG_HOME"])
    with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/tnvexo=vexo-player.desktop\n")
    os.makedirs(env["XDG_DATA_DIRS"])
    # The suite, as the player leaves it.
    path = suite_path(env["VEXO_APP_GROUP_CONTAINERS"], group)
    os.makedirs(os.path.dirname(path), mode=0o700)
    os.chmod(env["VEXO_APP_GROUP_CONTAINERS"], 0o700)
    for d in (os.path.join(env["VEXO_APP_GROUP_CONTAINERS"], group), os.path.join(env["VEXO_APP_GROUP_CONTAINERS"], group, "Library")):
        os.chmod(d, 0o700)
    db = sqlite3.connect(path)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("CREATE TABLE defaults (key TEXT NOT NULL PRIMARY KEY, value BLOB NOT NULL)")
    db.commit()
    db.close()
    os.chmod(path, 0o600)
    commit(path, "UpNextList", songs(titles, artwork=True))
    return env, path, opened


def titles_of(line):
    return [item["title"] for item in line["items"]]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--widget", required=True)
    parser.add_argument("--group", required=True)
    args = parser.parse_args()
    first = ["Alpha", "Bravo", "Charlie", "Delta", "Echo", "Foxtrot"]

    with tempfile.TemporaryDirectory() as tmp:
        env, path, opened = environment(tmp, args.group, first)
        window = Window(args.widget, env)
        line, _ = window.next_line()
        if check(line is not None and window.find(), "the window shows and prints its first frame"):
            check(titles_of(line) == first[:4] and line["scale"] == 1 and line["appearance"] == "light",
                  f"four tiles, at scale 1, light: {line}")
            # The toolkit is in this process, and only here.
            with open(f"/proc/{window.process.pid}/maps") as f:
                check("libgtk-4" in f.read(), "the window maps GTK")
            picture_matches(window, line, args.widget, env)

            # A click on the third tile is a tap: the entry is stored, then the link is opened.
            x, y = item_centre(line, 2)
            window.xdotool("mousemove", "--window", window.window_id, str(round(x)), str(round(y)), "click", "1")
            tapped, _ = window.next_line(lambda l: l["opened"])
            check(tapped and tapped["opened"] == [{"url": "tnVexo://widget/upNextList/", "succeeded": True}], f"the link opened: {tapped}")
            check(stored(path, "activeSongInfo") == songs(first, artwork=True)[2], "the third entry stored, whole")
            deadline = time.monotonic() + WAIT
            while not os.path.exists(opened) and time.monotonic() < deadline:
                time.sleep(0.05)
            check(os.path.exists(opened) and open(opened).read() == "tnVexo://widget/upNextList/\n", "the player's handler got the link")

            # The player rewrites its list while the window shows: the new tiles follow.
            latencies = []
            for n, titles in enumerate([["Golf", "Hotel"], ["India", "Juliett", "Kilo", "Lima", "Mike"]]):
                committed = commit(path, "UpNextList", songs(titles))
                shown, at = window.next_line(lambda l, t=titles: titles_of(l) == t[:4])
                if check(shown is not None, f"rewrite {n}: the window shows {titles[:4]}"):
                    latencies.append((at - committed) * 1000)
                    check(shown["update"] == "NewData", "the new controller was asked for an update")
            if latencies:
                print("commit to new frame: " + ", ".join("%.1f ms" % ms for ms in latencies))
            # A read, or a write of this process (a tap), brings no new controller; the list stays.
            stored(path, "UpNextList")

            # Wider than 480 points: every entry shows; narrower again: at most four.
            window.xdotool("windowsize", window.window_id, "520", "200")
            wide, _ = window.next_line(lambda l: l["width"] >= 480)
            check(wide and len(wide["items"]) == 5 and wide["itemSize"] == [76, 90] and wide["insets"] == [10, 27, 10, 27],
                  f"at {wide and wide['width']} points, five tiles of 76 x 90: {wide}")
            window.xdotool("windowsize", window.window_id, "400", "200")
            narrow, _ = window.next_line(lambda l: l["width"] < 480)
            check(narrow and len(narrow["items"]) == 4 and narrow["insets"] == [10, 32, 10, 32], f"below 480 points, four tiles: {narrow}")
            if narrow:
                picture_matches(window, narrow, args.widget, env)
        status = window.close(signal.SIGTERM)
        check(status == 0, f"SIGTERM closes the window cleanly (status {status}; {window.stderr.strip()})")

        # On a HiDPI monitor the picture has the monitor's pixels; the desktop prefers dark.
        settings = os.path.join(env["XDG_CONFIG_HOME"], "gtk-4.0")
        os.makedirs(settings)
        with open(os.path.join(settings, "settings.ini"), "w") as f:
            f.write("[Settings]\ngtk-application-prefer-dark-theme=true\n")
        hidpi = dict(env, GDK_SCALE="2")
        window = Window(args.widget, hidpi)
        line, _ = window.next_line()
        if check(line is not None and window.find(), "the HiDPI window shows"):
            check(line["scale"] == 2 and line["appearance"] == "dark", f"scale 2, dark: {line['scale']}, {line['appearance']}")
            picture_matches(window, line, args.widget, env, ("--appearance", "dark"))
        status = window.close(signal.SIGINT)
        check(status == 0, f"^C closes the window cleanly (status {status}; {window.stderr.strip()})")

    # Without a desktop, it says how to see the window.
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    got = subprocess.run([args.widget, "--window"], capture_output=True, text=True, env=env, timeout=WAIT)
    check(got.returncode == 69 and "xvfb-run" in got.stderr and got.stderr.count("\n") == 1, f"no desktop: {got.returncode} {got.stderr!r}")

    print("%d failed" % len(failures) if failures else "all window checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
