#!/usr/bin/python3
"""VexoPushNotification on a desktop: pushes in from a UnifiedPush distributor, notifications out
to the notification server, on the private session bus this runs in (dbus-run-session with the
tests' bus configuration, which starts services from the build tree).

  desktop_push.py --case NAME --extension PROGRAM --tests-dir DIR

Every wait is bounded: a peer's line, a Notify call or a process's end that does not come in
time fails the case.
"""
import argparse
import json
import os
import select
import signal
import subprocess
import sys
import tempfile
import time

from gi.repository import Gio, GLib

BUS_NAME = "com.example.vexo.VexoPushNotification"
NOTIFICATIONS = "org.freedesktop.Notifications"
DEADLINE = 30.0


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


class Peer:
    """A program with its standard input and output on pipes; lines are read with a deadline."""

    def __init__(self, argv, env=None, stdout=subprocess.PIPE):
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=stdout, env=env)
        self.buffer = b""

    def send(self, line):
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()

    def wait_for(self, prefix, timeout=DEADLINE):
        deadline = time.monotonic() + timeout
        while True:
            while b"\n" in self.buffer:
                line, _, self.buffer = self.buffer.partition(b"\n")
                text = line.decode()
                if text.startswith(prefix):
                    return text
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.process.stdout], [], [], max(left, 0))
            if not ready:
                raise Failure("no line beginning %r came within %.0f s" % (prefix, timeout))
            chunk = os.read(self.process.stdout.fileno(), 65536)
            if not chunk:
                raise Failure("the peer closed its output before a line beginning %r" % prefix)
            self.buffer += chunk

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(timeout=DEADLINE)


class Case:
    def __init__(self, args):
        self.args = args
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.folder = tempfile.mkdtemp(prefix="vexo-desktop-")
        self.env = dict(os.environ, XDG_DATA_HOME=self.folder + "/data", XDG_CACHE_HOME=self.folder + "/cache",
                        VEXO_ALLOW_LOOPBACK_HTTP="1", VEXO_PUSH_IDLE_SECONDS="1", VEXO_PUSH_VERBOSE="1")
        self.peers = []
        sys.path.insert(0, os.path.join(args.tests_dir, "platform", "extension"))
        import notify_calls
        self.notify_calls = notify_calls

    def peer(self, argv, **kwargs):
        peer = Peer(argv, **kwargs)
        self.peers.append(peer)
        return peer

    def close(self):
        for peer in reversed(self.peers):
            peer.stop()
        subprocess.run(["rm", "-rf", self.folder])

    def has_owner(self, name):
        reply = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                                   GLib.Variant("(s)", (name,)), GLib.VariantType("(b)"), Gio.DBusCallFlags.NONE, 5000, None)
        return reply.unpack()[0]

    def wait_owner(self, name, wanted=True, timeout=DEADLINE):
        deadline = time.monotonic() + timeout
        while self.has_owner(name) != wanted:
            check(time.monotonic() < deadline, "%s was %s after %.0f s" % (name, "not there" if wanted else "still there", timeout))
            time.sleep(0.02)

    def notification_server(self, capabilities="body icon-static sound"):
        self.peer(["/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", "-p",
                   json.dumps({"capabilities": capabilities})], stdout=subprocess.DEVNULL)
        self.wait_owner(NOTIFICATIONS)

    def distributor(self, *options):
        distributor = self.peer(["/usr/bin/python3", os.path.join(self.args.tests_dir, "platform", "extension", "test_distributor.py")]
                                + list(options))
        distributor.wait_for("ready")
        return distributor

    def media_server(self):
        server = self.peer([sys.executable, os.path.join(self.args.tests_dir, "platform", "push", "media_server.py")])
        port = server.wait_for("")
        return "http://127.0.0.1:%s" % port

    def notifications(self, count, timeout=DEADLINE):
        deadline = time.monotonic() + timeout
        while True:
            found = self.notify_calls.calls(self.bus)
            if len(found) >= count or time.monotonic() >= deadline:
                check(len(found) >= count, "%d Notify calls within %.0f s, not %d" % (len(found), timeout, count))
                return found
            time.sleep(0.05)

    def host(self, *options, env=None):
        return subprocess.Popen([self.args.extension] + list(options), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=env or self.env)

    def run(self, *options, env=None, payloads=None):
        result = subprocess.run([self.args.extension] + list(options), input=payloads, capture_output=True, text=True,
                                env=env or self.env, timeout=DEADLINE)
        return result.returncode, result.stdout, result.stderr

    @staticmethod
    def finish(process, timeout=DEADLINE):
        try:
            out, err = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            raise Failure("the host did not end within %.0f s" % timeout)
        return process.returncode, out.decode(), err.decode()


def payload(title, **extra):
    aps = {"alert": {"title": title, "subtitle": extra.pop("subtitle", ""), "body": extra.pop("body", "")}}
    aps.update(extra.pop("aps", {}))
    return json.dumps(dict(extra, aps=aps))


def case_image(c):
    """A payload with a picture arrives as one Notify with its texts and both image hints."""
    c.notification_server()
    media = c.media_server()
    distributor = c.distributor()
    host = c.host("--unifiedpush", "--deliver", "desktop")
    distributor.wait_for("endpoint")
    distributor.send("message " + payload("New release", subtitle="Night Drive", body="Out now", **{
        "aps": {"sound": "default", "thread-id": "album-7", "mutable-content": 1},
        "media-url": media + "/picture?width=512&height=256"}))
    calls = c.notifications(1)
    status, out, err = c.finish(host)
    check(status == 0 and out == "", "the host ended %d with %r on standard output: %s" % (status, out, err))
    check(len(c.notify_calls.calls(c.bus)) == 1, "more than one Notify")
    call = calls[0]
    check((call["app_name"], call["summary"], call["body"]) == ("Vexo", "New release", "Night Drive\nOut now"), call)
    hints = call["hints"]
    check(set(hints) == {"image-path", "image-data", "sound-name", "x-vexo-thread"}, sorted(hints))
    check(hints["image-path"].startswith("file://" + c.folder + "/cache/vexo/") and hints["image-path"].endswith(".png"),
          hints["image-path"])
    check(os.path.isfile(hints["image-path"][len("file://"):]), "the attached file is gone")
    image = hints["image-data"]
    check((image["width"], image["height"], image["rowstride"], image["channels"]) == (256, 128, 1024, 4), image)
    check((hints["sound-name"], hints["x-vexo-thread"]) == ("default", "album-7"), hints)


def case_hundred(c):
    """A hundred messages are each delivered exactly once, to the desktop and as JSON lines."""
    c.notification_server("body")
    distributor = c.distributor()
    host = c.host("--unifiedpush", "--deliver", "both")
    distributor.wait_for("endpoint")
    for i in range(100):
        distributor.send("message-id m%03d %s" % (i, payload("Song %03d" % i)))
    c.notifications(100)
    status, out, err = c.finish(host)
    check(status == 0, "the host ended %d: %s" % (status, err))
    summaries = sorted(call["summary"] for call in c.notify_calls.calls(c.bus))
    check(summaries == ["Song %03d" % i for i in range(100)], "Notify calls: %s" % summaries)
    identifiers = sorted(json.loads(line)["identifier"] for line in out.splitlines())
    check(identifiers == ["m%03d" % i for i in range(100)], "JSON lines: %s" % identifiers)


def case_foreign(c):
    """A message for another token, from another peer, or that is no payload, is ignored and said so."""
    c.notification_server("body")
    distributor = c.distributor()
    host = c.host("--unifiedpush", "--deliver", "desktop")
    distributor.wait_for("endpoint")
    distributor.send("message-token 0123456789abcdef0123456789abcdef " + payload("Not ours"))
    distributor.wait_for("sent ")
    distributor.send("impostor " + payload("Spoofed"))
    check(distributor.wait_for("impostor-") == "impostor-refused org.freedesktop.DBus.Error.AccessDenied", "an impostor got in")
    distributor.send("message-id junk [1, 2, 3]")
    distributor.wait_for("sent junk")
    distributor.send("message " + payload("Ours"))
    c.notifications(1)
    status, out, err = c.finish(host)
    check(status == 0, "the host ended %d: %s" % (status, err))
    check([call["summary"] for call in c.notify_calls.calls(c.bus)] == ["Ours"], c.notify_calls.calls(c.bus))
    lines = err.splitlines()
    check("VexoPushNotification: ignored a message for another token" in lines, lines)
    check(any(line.startswith("VexoPushNotification: ignored Message from :") for line in lines), lines)
    check('VexoPushNotification: ignored message "junk": payload is not a JSON object' in lines, lines)


def case_activation(c):
    """The bus starts the host through the service file when the distributor calls it."""
    c.notification_server("body")
    c.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "UpdateActivationEnvironment",
                    GLib.Variant("(a{ss})", ({k: c.env[k] for k in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "VEXO_PUSH_IDLE_SECONDS")},)),
                    None, Gio.DBusCallFlags.NONE, 5000, None)
    distributor = c.distributor()
    status, out, err = c.run("--unifiedpush-endpoint")
    token = distributor.wait_for("registered ").split()[2]
    check(status == 0 and out == "https://push.example.invalid/up/%s\n" % token, "endpoint: %d %r %r" % (status, out, err))
    c.wait_owner(BUS_NAME, False)
    distributor.send("message " + payload("Woken up"))
    check(distributor.wait_for("sent ") == "sent message-1", "the message was not taken")
    check([call["summary"] for call in c.notifications(1)] == ["Woken up"], "no notification from the started host")
    c.wait_owner(BUS_NAME, False)  # and it ends by itself, idle


def case_unavailable(c):
    """No distributor, a refused registration, no notification server, no bus: one line, exit 69."""
    prefix = "VexoPushNotification: "
    for options in (["--unifiedpush"], ["--unifiedpush-endpoint"]):
        status, out, err = c.run(*options)
        check((status, out, err) == (69, "", prefix + "no UnifiedPush distributor on the session bus (no bus name begins with "
                                     "org.unifiedpush.Distributor.)\n"), "%s: %d %r %r" % (options, status, out, err))
    refusing = c.distributor("--refuse", "full up")
    status, out, err = c.run("--unifiedpush")
    check((status, err) == (69, prefix + "the UnifiedPush distributor org.unifiedpush.Distributor.test refused the registration "
                            "(REGISTRATION_FAILED): full up\n"), "refused: %d %r" % (status, err))
    refusing.stop()

    lines = json.dumps({"aps": {"alert": "one"}}) + "\n" + json.dumps({"aps": {"alert": "two"}}) + "\n"
    status, out, err = c.run("--deliver", "desktop", payloads=lines)
    check(status == 69 and len(out.splitlines()) == 2, "no server: %d %r" % (status, out))
    check(err == prefix + "no notification server on the session bus (nobody owns org.freedesktop.Notifications); deliveries go "
          "to standard output as JSON lines\n", err)
    env = dict(c.env)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    status, out, err = c.run("--deliver", "both", env=env, payloads=lines)
    check(status == 69 and len(out.splitlines()) == 2, "no bus: %d %r" % (status, out))
    check(err == prefix + "no session bus (DBUS_SESSION_BUS_ADDRESS is not set)\n", err)


def case_sigterm(c):
    """SIGTERM with requests in flight: each is delivered once, then the host ends."""
    c.notification_server("body")
    media = c.media_server()
    distributor = c.distributor()
    host = c.host("--unifiedpush", "--deliver", "both", "--time-limit", "60")
    distributor.wait_for("endpoint")
    for i in range(5):
        distributor.send("message " + payload("Slow %d" % i, aps={"mutable-content": 1},
                                              **{"media-url": media + "/media/s%d?kind=png&size=100&delay=50" % i}))
        distributor.send("message " + payload("Quick %d" % i))
    c.notifications(5)
    for _ in range(10):
        distributor.wait_for("sent ")
    host.send_signal(signal.SIGTERM)
    status, out, err = c.finish(host)
    check(status == 128 + signal.SIGTERM, "the host ended %d: %s" % (status, err))
    summaries = sorted(call["summary"] for call in c.notify_calls.calls(c.bus))
    check(summaries == sorted(["Quick %d" % i for i in range(5)] + ["Slow %d" % i for i in range(5)]), summaries)
    check(len(out.splitlines()) == 10, out)


CASES = {"image": case_image, "hundred": case_hundred, "foreign": case_foreign, "activation": case_activation,
         "unavailable": case_unavailable, "sigterm": case_sigterm}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--case", choices=sorted(CASES), required=True)
    parser.add_argument("--extension", required=True)
    parser.add_argument("--tests-dir", required=True)
    args = parser.parse_args()
    case = Case(args)
    try:
        CASES[args.case](case)
    except Failure as failure:
        print("desktop_push %s: FAILED: %s" % (args.case, failure), file=sys.stderr)
        return 1
    finally:
        case.close()
    print("desktop_push %s: passed" % args.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
