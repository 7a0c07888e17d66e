#!/usr/bin/env python3
"""A loopback HTTP server for the media-download tests: it can be slow, huge, wrong-typed,
redirecting, failing, or drop the connection midway. Prints its port on the first line of stdout
and serves until stdin closes or it is terminated.

  /media/NAME?kind=png&size=N&type=CT&delay=S&rate=BPS&chunked=1&encoding=E&label=L
        N bytes that begin like a file of `kind` (png jpg gif mp3 m4a wav aiff mp4 mov html text);
        Content-Type CT (default from kind; "none" sends no header); headers after S seconds;
        the body at BPS bytes a second; chunked=1 sends no Content-Length. encoding=gzip, deflate
        or br sends those N bytes compressed (any other E sends them as they are) under
        Content-Encoding L (default E; "none" sends no header).
  /picture?width=W&height=H      a real PNG of W x H pixels: orange on the left half, blue on the right
  /redirect?to=URL&code=302&label=E   a redirect to URL; with E, a body that claims Content-Encoding E
                                 and is in none
  /loop                          a redirect to itself
  /status?code=404               an empty answer with that status
  /drop?kind=png&size=N          promises N bytes, sends a quarter, then closes the connection
  /hostile?seed=K&limit=S        one of the above, chosen by K, none slower than S seconds
  /stall?kind=png&size=N&sent=K  promises N bytes, sends the first K (0: headers only), then
                                 holds the connection open without a byte more until the client
                                 goes or the server stops: media that never arrive
"""
import gzip
import random
import struct
import sys
import threading
import time
import urllib.parse
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MAGIC = {
    "png": (b"\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR", "image/png"),
    "jpg": (b"\xff\xd8\xff\xe0\x00\x10JFIF\x00", "image/jpeg"),
    "gif": (b"GIF89a\x01\x00\x01\x00", "image/gif"),
    "mp3": (b"ID3\x04\x00\x00\x00\x00\x00\x00", "audio/mpeg"),
    "m4a": (b"\x00\x00\x00\x20ftypM4A \x00\x00\x00\x00", "audio/mp4"),
    "wav": (b"RIFF\x24\x00\x00\x00WAVEfmt ", "audio/wav"),
    "aiff": (b"FORM\x00\x00\x00\x00AIFFCOMM", "audio/aiff"),
    "mp4": (b"\x00\x00\x00\x20ftypisom\x00\x00\x02\x00", "video/mp4"),
    "mov": (b"\x00\x00\x00\x14ftypqt  \x00\x00\x00\x00", "video/quicktime"),
    "html": (b"<!doctype html><html>", "text/html"),
    "text": (b"just some text here", "text/plain"),
}
CHUNK = 64 * 1024


def brotli_stored(data):
    """A brotli stream of uncompressed meta-blocks: valid, and needs no brotli module."""
    bits, nbits, out = 0, 0, bytearray()

    def put(value, width):
        nonlocal bits, nbits
        bits |= value << nbits
        nbits += width
        while nbits >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8

    def pad():
        if nbits:
            put(0, 8 - nbits)

    put(0, 1)  # window of 2^16 - 16 bytes
    for start in range(0, len(data), 1 << 16):
        block = data[start:start + (1 << 16)]
        put(0, 1)  # not the last meta-block
        put(0, 2)  # its length takes four nibbles
        put(len(block) - 1, 16)
        put(1, 1)  # uncompressed
        pad()
        out += block
    put(1, 1)  # the last meta-block, and empty
    put(1, 1)
    pad()
    return bytes(out)


ZEROS = bytes(CHUNK)
_encoded = {}
_encoded_lock = threading.Lock()


def encoded_body(encoding, kind, size):
    """The body of `size` bytes of `kind` in `encoding`, made once: the hostile mix asks often."""
    key = (encoding, kind, size)
    with _encoded_lock:
        body = _encoded.get(key)
    if body is None:
        magic = MAGIC.get(kind, MAGIC["png"])[0][:size]
        body = encode(encoding, magic + bytes(size - len(magic)))
        with _encoded_lock:
            if len(_encoded) > 64:
                _encoded.clear()
            _encoded[key] = body
    return body


def encode(encoding, data):
    if encoding == "gzip":
        return gzip.compress(data, 6)
    if encoding == "deflate":
        return zlib.compress(data, 6)
    if encoding == "br":
        return brotli_stored(data)
    return data


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def params(self):
        url = urllib.parse.urlsplit(self.path)
        return url.path, {k: v[-1] for k, v in urllib.parse.parse_qs(url.query).items()}

    def do_GET(self):
        path, q = self.params()
        try:
            if path.startswith("/media/"):
                self.media(q)
            elif path == "/picture":
                self.picture(int(q.get("width", "64")), int(q.get("height", "64")))
            elif path == "/redirect":
                self.redirect(q.get("to", "/"), int(q.get("code", "302")), q.get("label"))
            elif path == "/loop":
                self.redirect("/loop", 302)
            elif path == "/status":
                self.status(int(q.get("code", "404")))
            elif path == "/drop":
                self.drop(q)
            elif path == "/hostile":
                self.hostile(q)
            elif path == "/stall":
                self.stall(q)
            else:
                self.status(404)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def picture(self, width, height):
        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
        row = b"\x00" + b"\xff\x80\x00" * (width // 2) + b"\x00\x00\xff" * (width - width // 2)
        png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
        png += chunk(b"IDAT", zlib.compress(row * height, 6)) + chunk(b"IEND", b"")
        self.send_response(200)
        self.send_header("Content-Type", "image/png")
        self.send_header("Content-Length", str(len(png)))
        self.end_headers()
        self.wfile.write(png)

    def body(self, kind, size):
        magic = MAGIC.get(kind, MAGIC["png"])[0]
        head = magic[:size]
        return head, size - len(head)

    def send_body(self, head, rest, rate=0.0, cut_after=None):
        def pieces():
            yield head
            left = rest
            while left > 0:
                n = min(CHUNK, left)
                yield ZEROS[:n]
                left -= n

        sent = 0
        for piece in pieces():
            if cut_after is not None and sent + len(piece) > cut_after:
                self.wfile.write(piece[: max(0, cut_after - sent)])
                self.wfile.flush()
                self.close_connection = True
                self.connection.shutdown(2)
                return
            self.wfile.write(piece)
            sent += len(piece)
            if rate > 0:
                self.wfile.flush()
                time.sleep(len(piece) / rate)

    def media(self, q, chunked_override=None):
        kind = q.get("kind", "png")
        size = int(q.get("size", "1024"))
        delay = float(q.get("delay", "0"))
        rate = float(q.get("rate", "0"))
        chunked = q.get("chunked") == "1" if chunked_override is None else chunked_override
        ctype = q.get("type", MAGIC.get(kind, MAGIC["png"])[1])
        encoding = q.get("encoding")
        label = q.get("label", encoding or "none")
        head, rest = self.body(kind, size)
        if encoding:
            head, rest = encoded_body(encoding, kind, size), 0
        if delay:
            time.sleep(delay)
        self.send_response(200)
        if ctype != "none":
            self.send_header("Content-Type", ctype)
        if label != "none":
            self.send_header("Content-Encoding", label)
        if chunked:
            # No length: HTTP/1.0-style body that ends when the connection closes.
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(head) + rest))
        self.end_headers()
        self.send_body(head, rest, rate)

    def redirect(self, to, code, label=None):
        self.send_response(code)
        self.send_header("Location", to)
        body = b"" if label is None else b"not in any encoding"
        if label is not None:
            self.send_header("Content-Encoding", label)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def status(self, code):
        self.send_response(code)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def drop(self, q):
        kind = q.get("kind", "png")
        size = int(q.get("size", "65536"))
        self.send_response(200)
        self.send_header("Content-Type", MAGIC[kind][1])
        self.send_header("Content-Length", str(size))
        self.end_headers()
        head, rest = self.body(kind, size)
        self.send_body(head, rest, cut_after=size // 4)

    def stall(self, q):
        kind = q.get("kind", "png")
        size = int(q.get("size", "65536"))
        sent = int(q.get("sent", "0"))
        self.send_response(200)
        self.send_header("Content-Type", MAGIC.get(kind, MAGIC["png"])[1])
        self.send_header("Content-Length", str(size))
        self.end_headers()
        head, rest = self.body(kind, size)
        self.wfile.write((head + b"\0" * rest)[:sent])
        self.wfile.flush()
        # Wait for the client to give up: a read sees its close (or its reset) at once.
        self.connection.settimeout(None)
        try:
            while self.connection.recv(4096):
                pass
        except OSError:
            pass
        self.close_connection = True

    def hostile(self, q):
        rnd = random.Random(int(q.get("seed", "0")))
        limit = float(q.get("limit", "1"))
        port = self.server.server_address[1]
        choice = rnd.randrange(10)
        if choice == 0:  # slow past the limit
            self.media({"kind": "png", "size": "2048", "delay": str(limit * 3)})
        elif choice == 1:  # too large for an image: mostly said up front, now and then only found while streaming
            self.media({"kind": "png", "size": str(11 * 1024 * 1024), "chunked": "1" if rnd.random() < 0.05 else "0"})
        elif choice == 2:  # a refused type, or bytes that belie an accepted one
            self.media(rnd.choice([{"kind": "html", "size": "300"}, {"kind": "text", "size": "300"},
                                   {"kind": "html", "size": "300", "type": "image/png"},
                                   {"kind": "png", "size": str(12 * 1024 * 1024), "type": "video/mp4"},
                                   {"kind": "png", "size": str(11 * 1024 * 1024), "encoding": "gzip"}]))
        elif choice == 3:  # a redirect to a refused scheme
            self.redirect(rnd.choice(["file:///etc/passwd", "ftp://127.0.0.1/x.png", "gopher://127.0.0.1/"]), 302)
        elif choice == 4:  # a redirect to a good file
            self.redirect("http://127.0.0.1:%d/media/r.png?size=700" % port, 301)
        elif choice == 5:
            self.status(rnd.choice([404, 500, 503]))
        elif choice == 6:
            self.drop({"kind": "jpg", "size": str(200_000)})
        elif choice == 7:  # wrong type declared, magic says nothing useful
            self.media({"kind": "text", "size": "500", "type": "none"})
        elif choice == 8:  # a redirect loop
            self.redirect("http://127.0.0.1:%d/hostile?seed=%d&limit=%s" % (port, int(q.get("seed", "0")), limit), 302)
        else:  # a good one, sometimes a little slow, sometimes compressed
            self.media({"kind": rnd.choice(["png", "jpg", "gif", "mp3"]), "size": str(rnd.randrange(100, 40_000)),
                        "delay": str(rnd.random() * limit * 0.2), "encoding": rnd.choice(["identity", "gzip"])})


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 256

    def handle_error(self, request, client_address):
        pass


def main():
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    try:
        sys.stdin.read()
    except KeyboardInterrupt:
        pass
    server.shutdown()


if __name__ == "__main__":
    main()
