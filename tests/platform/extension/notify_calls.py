#!/usr/bin/python3
"""Prints the Notify calls that the mock notification server on the session bus has received.

  notify_calls.py [--wait N] [--timeout SECONDS] [--readable]

As JSON (an array: app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout;
the hint image-data as {width, height, rowstride, has_alpha, bits_per_sample, channels, bytes}
with the bytes in base64), or with --readable one short line a call. --wait polls until the
server has at least N calls or the timeout passes (exit 1 then).
"""
import argparse
import base64
import json
import sys
import time

from gi.repository import Gio, GLib


def calls(bus):
    reply = bus.call_sync("org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock",
                          "GetMethodCalls", GLib.Variant("(s)", ("Notify",)), GLib.VariantType("(a(tav))"),
                          Gio.DBusCallFlags.NONE, 10000, None)
    out = []
    for _stamp, args in reply.get_child_value(0).unpack():
        app_name, replaces_id, app_icon, summary, body, actions, hints, expire = args
        shown = {}
        for key, value in hints.items():
            if key == "image-data":
                w, h, stride, alpha, bits, channels, data = value
                value = {"width": w, "height": h, "rowstride": stride, "has_alpha": bool(alpha), "bits_per_sample": bits,
                         "channels": channels, "bytes": base64.b64encode(bytes(data)).decode()}
            shown[key] = value
        out.append({"app_name": app_name, "replaces_id": replaces_id, "app_icon": app_icon, "summary": summary,
                    "body": body, "actions": list(actions), "hints": shown, "expire_timeout": expire})
    return out


def readable(call):
    hints = []
    for key, value in sorted(call["hints"].items()):
        if key == "image-data":
            value = "%dx%d pixels, %d bytes" % (value["width"], value["height"], len(base64.b64decode(value["bytes"])))
        hints.append("%s=%s" % (key, value))
    return "Notify(%r, summary=%r, body=%r%s)" % (call["app_name"], call["summary"], call["body"],
                                                   "".join(", " + h for h in hints))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--wait", type=int, default=0)
    parser.add_argument("--timeout", type=float, default=20.0)
    parser.add_argument("--readable", action="store_true")
    args = parser.parse_args()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    deadline = time.monotonic() + args.timeout
    found = calls(bus)
    while len(found) < args.wait and time.monotonic() < deadline:
        time.sleep(0.05)
        found = calls(bus)
    if args.readable:
        for call in found:
            print(readable(call))
    else:
        json.dump(found, sys.stdout)
        print()
    return 0 if len(found) >= args.wait else 1


if __name__ == "__main__":
    sys.exit(main())
