#!/usr/bin/env python3
"""Peak resident memory of VexoPushNotification (a child process of this script, so its peak is
read from wait4) showing a plain notification, and attaching a 1 KB and a 50 MB video from a
loopback server: the download streams to disk, so the two videos cost the same."""
import os
import subprocess
import sys
import tempfile

extension, server_script = sys.argv[1], sys.argv[2]
server = subprocess.Popen([sys.executable, server_script], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
port = int(server.stdout.readline())
size = 50 * 1024 * 1024


def run(payload):
    with tempfile.TemporaryDirectory() as work:
        env = dict(os.environ, VEXO_ALLOW_LOOPBACK_HTTP="1", XDG_CACHE_HOME=os.path.join(work, "cache"))
        payloads, out = os.path.join(work, "payloads.jsonl"), os.path.join(work, "out")
        with open(payloads, "w") as f:
            f.write(payload + "\n")
        pid = os.posix_spawn(extension, [extension, "--time-limit", "60", "--payload", payloads], env,
                             file_actions=[(os.POSIX_SPAWN_OPEN, 1, out, os.O_WRONLY | os.O_CREAT, 0o600)])
        _, status, usage = os.wait4(pid, 0)
        with open(out) as f:
            return f.read(), usage.ru_maxrss


plain = '{"aps":{"alert":"plain"}}'
video = '{"aps":{"alert":"video","mutable-content":1},"media-url":"http://127.0.0.1:%d/media/clip.mp4?kind=mp4&size=%d"}' % (port, size)
small = video.replace("size=%d" % size, "size=1000")
out_plain, rss_plain = run(plain)
out_small, rss_small = run(small)
out_video, rss_video = run(video)
attached = '"public.mpeg-4"' in out_video
server.stdin.close()
server.wait()
print("peak RSS, plain notification:          %6.1f MB" % (rss_plain / 1024))
print("peak RSS, attaching a 1 KB video:      %6.1f MB" % (rss_small / 1024))
print("peak RSS, attaching a 50 MB video:     %6.1f MB   (%s; ratio %.2fx; limit 24 MB)" %
      (rss_video / 1024, "attached" if attached else "NOT attached", rss_video / rss_plain))
