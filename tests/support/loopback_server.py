#!/usr/bin/env python3
"""A small HTTP server on 127.0.0.1 for end-to-end tests of programs that upload.

As a module:

    from loopback_server import LoopbackServer
    with LoopbackServer() as server:            # an ephemeral port on 127.0.0.1
        server.script(500, b"oops")             # answers, used in order ...
        server.default = (200, b'{"ok":true}')  # ... then this one
        run_program(f"127.0.0.1:{server.port}")
        request = server.requests[0]            # method, path, headers, body, raw bytes

Every request is captured byte for byte (`raw`: request line, header block and body as they
arrived); `headers` keeps the fields in order with their names as sent. Each connection carries
one request and is closed after the answer. `close_without_answer()` scripts an answer that drops
the connection instead; `LoopbackServer.DROP` as the default drops every connection.

As a program it serves until interrupted, printing the port and one line per request.
"""

import argparse
import socket
import socketserver
import sys
import threading

_DROP = object()


class CapturedRequest:
    def __init__(self, raw, method, path, version, headers, body):
        self.raw = raw
        self.method = method
        self.path = path
        self.version = version
        self.headers = headers
        self.body = body

    def header(self, name):
        """The first field called `name` (case ignored), or None."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None


def _read_request(connection):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = connection.recv(65536)
        if not chunk:
            return None
        data += chunk
        if len(data) > 1 << 20:
            return None
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    method, path, version = lines[0].decode("latin-1").split(" ", 2)
    headers = []
    for line in lines[1:]:
        name, _, value = line.decode("latin-1").partition(":")
        headers.append((name, value.strip()))
    length = 0
    for name, value in headers:
        if name.lower() == "content-length":
            length = int(value)
    while len(rest) < length:
        chunk = connection.recv(65536)
        if not chunk:
            break
        rest += chunk
    body = rest[:length]
    raw = head + b"\r\n\r\n" + body
    return CapturedRequest(raw, method, path, version, headers, body)


class LoopbackServer:
    DROP = _DROP

    def __init__(self, default=(200, b'{"ok":true}'), content_type="application/json"):
        self.default = default
        self.content_type = content_type
        self.requests = []
        self._answers = []
        self._lock = threading.Lock()
        owner = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                request = _read_request(self.request)
                if request is None:
                    return
                with owner._lock:
                    owner.requests.append(request)
                    answer = owner._answers.pop(0) if owner._answers else owner.default
                if answer is _DROP:
                    self.request.shutdown(socket.SHUT_RDWR)
                    return
                status, body = answer[0], answer[1]
                content_type = answer[2] if len(answer) > 2 else owner.content_type
                head = (f"HTTP/1.1 {status} Scripted\r\nContent-Type: {content_type}\r\n"
                        f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n")
                self.request.sendall(head.encode("latin-1") + body)

        class Server(socketserver.ThreadingTCPServer):
            daemon_threads = True
            allow_reuse_address = True

        self._server = Server(("127.0.0.1", 0), Handler)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def script(self, status, body=b"", content_type=None):
        """Queues one answer; answers are used in order before the default."""
        with self._lock:
            self._answers.append((status, body, content_type or self.content_type))

    def close_without_answer(self):
        with self._lock:
            self._answers.append(_DROP)

    def take_requests(self):
        with self._lock:
            taken, self.requests = self.requests, []
        return taken

    def close(self):
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def main():
    parser = argparse.ArgumentParser(description="Serve scripted HTTP answers on 127.0.0.1 and print each request.")
    parser.add_argument("--status", type=int, default=200, help="status of every answer (default 200)")
    parser.add_argument("--body", default='{"ok":true}', help="body of every answer")
    args = parser.parse_args()
    if not 100 <= args.status <= 599:
        parser.error("--status must be between 100 and 599")
    server = LoopbackServer(default=(args.status, args.body.encode()))
    print(server.address, flush=True)
    seen = 0
    try:
        while True:
            threading.Event().wait(0.2)
            with server._lock:
                fresh = server.requests[seen:]
                seen = len(server.requests)
            for request in fresh:
                print(f"{request.method} {request.path} {len(request.body)} bytes", flush=True)
    except KeyboardInterrupt:
        server.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
