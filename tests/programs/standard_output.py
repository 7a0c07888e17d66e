#!/usr/bin/env python3
"""Every program, its --help included, when standard output cannot be written: full (a copy of
the full device made here, or a file past the file size limit where device nodes cannot be
made) or closed. Each must say so in one line on standard error and exit 74, never 0.

usage: standard_output.py --widget PATH --push PATH --defaults PATH --tempo PATH"""

import argparse
import os
import resource
import signal
import subprocess
import sys
import tempfile

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message, file=sys.stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    for name in ("widget", "push", "defaults", "tempo"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="vexo-stdout-") as tmp:
        env = dict(os.environ, VEXO_APP_GROUP_CONTAINERS=os.path.join(tmp, "AppGroups"))
        suite = "group.com.example.stdout"
        subprocess.run([args.defaults, "write", suite, "song", "Harbour Lights"], env=env, check=True)
        payload = os.path.join(tmp, "payload.json")
        with open(payload, "w") as f:
            f.write('{"aps": {"alert": "Up next"}}\n')

        full = os.path.join(tmp, "full")
        try:
            os.mknod(full, 0o666 | 0o020000, os.makedev(1, 7))
            limit = None
        except PermissionError:
            open(full, "w").close()
            limit = 0

        def past_the_limit():
            if limit is not None:
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        commands = [
            [args.widget, "--help"],
            [args.widget, "--json"],
            [args.push, "--help"],
            [args.push, "--payload", payload],
            [args.defaults, "--help"],
            [args.defaults, "read", suite],
            [args.tempo, "--help"],
            [args.tempo, "--countdown", "0"],
        ]
        for command in commands:
            name = " ".join([os.path.basename(command[0])] + command[1:]).replace(tmp, "TMP")
            for how in ("full", "closed"):
                if how == "full" and limit is not None and command[1] == "read":
                    continue  # the limit would stop the store's own files too
                # Standard input is an empty pipe: no keys for tempo, nothing from /dev.
                if how == "full":
                    with open(full, "w") as out:
                        result = subprocess.run(command, env=env, input="", stdout=out, stderr=subprocess.PIPE,
                                                text=True, timeout=30, preexec_fn=past_the_limit)
                else:
                    result = subprocess.run(command, env=env, input="", stderr=subprocess.PIPE, text=True,
                                            timeout=30, preexec_fn=lambda: os.close(1))
                lines = result.stderr.splitlines()
                check(result.returncode == 74 and len(lines) == 1 and "cannot write" in lines[0],
                      "%s with standard output %s: exit %d, %r" % (name, how, result.returncode, result.stderr))

    print("standard output: %s" % ("ok" if not failures else "%d failures" % len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
