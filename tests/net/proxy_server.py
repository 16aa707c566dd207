#!/usr/bin/env python3
"""Loopback HTTP proxy for the tests: CONNECT tunnels (RFC 7231 §4.3.6) and requests in
absolute-URI form (RFC 7230 §5.3.2), optionally behind basic authentication. Prints its port on
the first line of stdout and appends one line per request to the log file.

usage: proxy_server.py LOG [--auth USER:PASSWORD]

Strict on purpose: a CONNECT that carries the server's Authorization header is refused with 400
(those credentials are for the server, never for the proxy), and Proxy-Authorization is never
passed on.
"""
import base64
import select
import socket
import socketserver
import sys

LOG = sys.argv[1]
AUTH = None
if "--auth" in sys.argv:
    AUTH = "Basic " + base64.b64encode(sys.argv[sys.argv.index("--auth") + 1].encode()).decode()

HOP_BY_HOP = {"proxy-authorization", "proxy-connection", "connection", "keep-alive"}


def log(line):
    with open(LOG, "a") as f:
        f.write(line + "\n")


class Handler(socketserver.StreamRequestHandler):
    def reply(self, status, reason, extra=b""):
        body = reason.encode()
        self.wfile.write(b"HTTP/1.1 %d %s\r\n%sContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                         % (status, reason.encode(), extra, len(body), body))

    def handle(self):
        line = self.rfile.readline(65536).decode("latin-1").rstrip("\r\n")
        headers = []
        while True:
            h = self.rfile.readline(65536).decode("latin-1").rstrip("\r\n")
            if not h:
                break
            name, _, value = h.partition(":")
            headers.append((name.strip(), value.strip()))
        names = {n.lower(): v for n, v in headers}
        method, target, _ = (line.split(" ") + ["", "", ""])[:3]
        authorized = AUTH is None or names.get("proxy-authorization") == AUTH
        log("%s %s proxy-auth=%s server-auth=%s" % (method, target, "proxy-authorization" in names,
                                                     "authorization" in names))
        if not authorized:
            return self.reply(407, "Proxy Authentication Required", b'Proxy-Authenticate: Basic realm="proxy"\r\n')
        if method == "CONNECT":
            if "authorization" in names:
                return self.reply(400, "Server credentials sent to the proxy")
            host, _, port = target.rpartition(":")
            upstream = socket.create_connection((host, int(port)))
            self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            self.wfile.flush()
            return self.relay(upstream)
        if not target.startswith("http://"):
            return self.reply(400, "Not a proxy request")
        rest = target[len("http://"):]
        authority, slash, path = rest.partition("/")
        host, _, port = authority.rpartition(":")
        body = self.rfile.read(int(names.get("content-length", "0")))
        upstream = socket.create_connection((host, int(port or 80)))
        out = ["%s /%s HTTP/1.1" % (method, path)]
        out += ["%s: %s" % (n, v) for n, v in headers if n.lower() not in HOP_BY_HOP]
        out += ["Connection: close", "", ""]
        upstream.sendall("\r\n".join(out).encode("latin-1") + body)
        self.relay(upstream)

    def relay(self, upstream):
        client = self.connection
        try:
            while True:
                ready, _, _ = select.select([client, upstream], [], [], 60)
                if not ready:
                    return
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    (upstream if s is client else client).sendall(data)
        except OSError:
            return
        finally:
            upstream.close()


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
