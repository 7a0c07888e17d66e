#!/usr/bin/python3
"""A UnifiedPush distributor for tests and the demo, on the session bus.

Owns org.unifiedpush.Distributor.<NAME>, answers Register (or refuses it with --refuse) and then
sends the connector its endpoint. Reads commands on standard input, one a line, and reports on
standard output, one event a line:

  message JSON              sends JSON (the rest of the line) to the registered connector
  message-id ID JSON        the same, with the message id ID
  message-token TOKEN JSON  sends it with another token
  impostor JSON             sends it with the right token, from a connection of another peer
  unregister                tells the connector it is unregistered
  quit                      leaves

  ready NAME | registered SERVICE TOKEN DESCRIPTION | endpoint SERVICE | sent ID | failed ID ERROR
  impostor-refused ERROR | impostor-accepted

Messages go out without waiting for one another; each is reported when answered. A message to a
connector that is not running starts it, when the bus knows how.
"""
import argparse
import os
import sys

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.unifiedpush.Distributor1">
    <method name="Register">
      <arg name="serviceName" type="s" direction="in"/>
      <arg name="token" type="s" direction="in"/>
      <arg name="description" type="s" direction="in"/>
      <arg name="registrationResult" type="s" direction="out"/>
      <arg name="registrationResultReason" type="s" direction="out"/>
    </method>
    <method name="Unregister">
      <arg name="token" type="s" direction="in"/>
    </method>
  </interface>
</node>
"""
CONNECTOR_PATH = "/org/unifiedpush/Connector"
CONNECTOR_INTERFACE = "org.unifiedpush.Connector1"


def say(*words):
    print(*words, flush=True)


class Distributor:
    def __init__(self, args):
        self.args = args
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.service = None
        self.token = None
        self.count = 0
        node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
        self.bus.register_object("/org/unifiedpush/Distributor", node.interfaces[0], self.call, None, None)
        reply = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                                   GLib.Variant("(su)", ("org.unifiedpush.Distributor." + args.name, 4)),
                                   GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, -1, None)
        if reply.unpack()[0] != 1:
            say("error name taken")
            sys.exit(1)
        say("ready", "org.unifiedpush.Distributor." + args.name)

    def call(self, connection, sender, path, interface, method, params, invocation):
        if method == "Register":
            service, token, description = params.unpack()
            say("registered", service, token, description or "-")
            if self.args.refuse:
                invocation.return_value(GLib.Variant("(ss)", ("REGISTRATION_FAILED", self.args.refuse)))
                return
            self.service, self.token = service, token
            invocation.return_value(GLib.Variant("(ss)", ("REGISTRATION_SUCCEEDED", "")))
            if not self.args.no_endpoint:
                endpoint = self.args.endpoint_base + token
                self.send(service, "NewEndpoint", GLib.Variant("(ss)", (token, endpoint)), "endpoint " + service)
        elif method == "Unregister":
            invocation.return_value(None)
            token, = params.unpack()
            if token == self.token:
                self.send(self.service, "Unregistered", GLib.Variant("(s)", (token,)), "unregistered")
                self.token = None

    def send(self, service, method, params, report, connection=None):
        def done(conn, result):
            try:
                conn.call_finish(result)
                say(report)
            except GLib.Error as e:
                say("failed", report.split()[-1], Gio.DBusError.get_remote_error(e) or e.message)
        (connection or self.bus).call(service, CONNECTOR_PATH, CONNECTOR_INTERFACE, method, params, None,
                                      Gio.DBusCallFlags.NONE, 30000, None, done)

    def message(self, token, payload, ident=None):
        if not self.service:
            say("failed - nobody registered")
            return
        self.count += 1
        ident = ident or "message-%d" % self.count
        params = GLib.Variant("(says)", (token, payload, ident))
        self.send(self.service, "Message", params, "sent " + ident)

    def impostor(self, payload):
        address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
        other = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        try:
            other.call_sync(self.service, CONNECTOR_PATH, CONNECTOR_INTERFACE, "Message",
                            GLib.Variant("(says)", (self.token, payload, "impostor")), None, Gio.DBusCallFlags.NONE, 10000, None)
            say("impostor-accepted")
        except GLib.Error as e:
            say("impostor-refused", Gio.DBusError.get_remote_error(e) or e.message)
        other.close_sync(None)

    def command(self, line):
        word, _, rest = line.strip().partition(" ")
        if word == "message":
            self.message(self.token, rest.encode())
        elif word == "message-id":
            ident, _, payload = rest.partition(" ")
            self.message(self.token, payload.encode(), ident)
        elif word == "message-token":
            token, _, payload = rest.partition(" ")
            self.message(token, payload.encode())
        elif word == "impostor":
            self.impostor(rest.encode())
        elif word == "unregister":
            self.send(self.service, "Unregistered", GLib.Variant("(s)", (self.token,)), "unregistered")
        elif word == "quit":
            return False
        elif word:
            say("error unknown command", word)
        return True


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--name", default="test")
    parser.add_argument("--refuse", metavar="REASON", help="answer every Register with REGISTRATION_FAILED")
    parser.add_argument("--no-endpoint", action="store_true", help="send no endpoint after a registration")
    parser.add_argument("--endpoint-base", default="https://push.example.invalid/up/")
    args = parser.parse_args()
    distributor = Distributor(args)
    loop = GLib.MainLoop()
    pending = bytearray()

    # Read straight from the descriptor: a buffered reader could hold lines the watch never sees.
    def readable(fd, condition):
        chunk = os.read(fd, 65536) if condition & GLib.IO_IN else b""
        if not chunk:
            loop.quit()
            return False
        pending.extend(chunk)
        while b"\n" in pending:
            line, _, rest = bytes(pending).partition(b"\n")
            pending[:] = rest
            if not distributor.command(line.decode("utf-8", "replace")):
                loop.quit()
                return False
        return True
    GLib.unix_fd_add_full(GLib.PRIORITY_DEFAULT, sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, readable)
    loop.run()


if __name__ == "__main__":
    main()
