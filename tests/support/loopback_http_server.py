#!/usr/bin/python3
"""A scripted HTTP server on 127.0.0.1 for download tests (standard library only).

Serves the files below --root at /<mode>/<name>; the mode chooses how it answers:

  ok         honours "Range: bytes=N-": 206 with the right Content-Range, 416 at or past
             the end, 200 without a Range
  norange    always 200 with the whole file
  badrange   206 with Content-Range "bytes 0-..." and the whole file when asked for a range
  missing    404
  refuse     416
  stallhead  says nothing for 10 s
  stallbody  sends the head, then nothing for 10 s
  stallmid   sends the head and half the body, then nothing for 10 s
  drop       sends the head and half the body, then closes the connection
  corrupt    200 with the whole file, its first byte changed (a wrong digest)
  chunked    200 without a Content-Length, the body ended by closing the connection
  slow       200, the body in 20 parts 25 ms apart
  redirect   302 to the same file over plain HTTP in mode ok
  unavailable  503
  late       says nothing for 11 s, then 200 with the whole file

A query ("?a=b") is not part of the file's name; the log keeps it.

Prints its port on the first line of standard output. Appends "<path> <Range or ->" per
request to --log. Ends when standard input closes or after --lifetime seconds. With
--tls-cert and --tls-key it speaks HTTPS with that certificate.
"""

import argparse
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STALL_SECONDS = 10
LATE_SECONDS = 11
stopping = threading.Event()


def make_handler(root, log_path, log_lock):
    root = os.path.realpath(root)

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *args):
            pass

        def do_GET(self):
            with log_lock, open(log_path, "a") as log:
                log.write(f"{self.path} {self.headers.get('Range', '-')}\n")
            parts = self.path.split("?", 1)[0].split("/", 2)
            if len(parts) != 3:
                return self.send_error(404)
            mode, name = parts[1], parts[2]
            path = os.path.realpath(os.path.join(root, name))
            if not path.startswith(root + os.sep) or not os.path.isfile(path):
                return self.send_error(404)
            with open(path, "rb") as f:
                data = f.read()
            getattr(self, "mode_" + mode, self.mode_unknown)(data, name)

        def range_start(self):
            value = self.headers.get("Range", "")
            if value.startswith("bytes=") and value.endswith("-"):
                return int(value[6:-1])
            return None

        def head(self, status, data_length=None, extra=()):
            self.send_response(status)
            if data_length is not None:
                self.send_header("Content-Length", str(data_length))
            for name, value in extra:
                self.send_header(name, value)
            self.end_headers()

        def body(self, data):
            self.wfile.write(data)
            self.wfile.flush()

        def stall(self):
            stopping.wait(STALL_SECONDS)

        def mode_unknown(self, data, name):
            self.send_error(400)

        def mode_ok(self, data, name):
            start = self.range_start()
            if start is None:
                self.head(200, len(data))
                self.body(data)
            elif start >= len(data):
                self.head(416, 0, [("Content-Range", f"bytes */{len(data)}")])
            else:
                self.head(206, len(data) - start,
                          [("Content-Range", f"bytes {start}-{len(data) - 1}/{len(data)}")])
                self.body(data[start:])

        def mode_norange(self, data, name):
            self.head(200, len(data))
            self.body(data)

        def mode_badrange(self, data, name):
            if self.range_start() is None:
                return self.mode_norange(data, name)
            self.head(206, len(data), [("Content-Range", f"bytes 0-{len(data) - 1}/{len(data)}")])
            self.body(data)

        def mode_missing(self, data, name):
            self.head(404, 0)

        def mode_refuse(self, data, name):
            self.head(416, 0)

        def mode_stallhead(self, data, name):
            self.stall()

        def mode_stallbody(self, data, name):
            self.head(200, len(data))
            self.wfile.flush()
            self.stall()

        def mode_stallmid(self, data, name):
            self.head(200, len(data))
            self.body(data[: len(data) // 2])
            self.stall()

        def mode_drop(self, data, name):
            self.head(200, len(data))
            self.body(data[: len(data) // 2])

        def mode_corrupt(self, data, name):
            self.head(200, len(data))
            self.body(bytes([data[0] ^ 0xFF]) + data[1:] if data else b"")

        def mode_chunked(self, data, name):
            self.head(200)
            self.body(data)

        def mode_slow(self, data, name):
            self.head(200, len(data))
            step = max(1, (len(data) + 19) // 20)
            for offset in range(0, len(data), step):
                self.body(data[offset:offset + step])
                time.sleep(0.025)

        def mode_unavailable(self, data, name):
            self.head(503, 0)

        def mode_late(self, data, name):
            stopping.wait(LATE_SECONDS)
            self.mode_norange(data, name)

        def mode_redirect(self, data, name):
            port = self.server.server_address[1]
            self.head(302, 0, [("Location", f"http://127.0.0.1:{port}/ok/{name}")])

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--lifetime", type=float, default=120)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(args.root, args.log, threading.Lock()))
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)

    # Ends with the test: when the test closes our standard input, or at the latest
    # after the lifetime, so a crashed test never leaves it running.
    watcher = threading.Thread(target=lambda: (sys.stdin.read(), stopping.set()), daemon=True)
    watcher.start()
    stopping.wait(args.lifetime)
    stopping.set()
    os._exit(0)


if __name__ == "__main__":
    main()
