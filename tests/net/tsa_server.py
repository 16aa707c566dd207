#!/usr/bin/env python3
"""Loopback RFC 3161 server for the tests: answers POSTs with `openssl ts -reply`, and misbehaves
on purpose according to the request path. Prints its port on the first line of stdout.

usage: tsa_server.py DIR [--tls CERT KEY] [--tls10] [--auth USER:PASSWORD]

With --auth every request needs that HTTP basic authentication (else 401); a request that
carries a proxy's credentials is refused with 400 (they are for the proxy only).
"""
import gzip
import http.server
import os
import socketserver
import ssl
import subprocess
import sys
import tempfile
import time
import zlib

DIR = sys.argv[1]
AUTH = None
if "--auth" in sys.argv:
    import base64
    AUTH = "Basic " + base64.b64encode(sys.argv[sys.argv.index("--auth") + 1].encode()).decode()


def ts_reply(query, section="tsa_ok"):
    with tempfile.TemporaryDirectory() as tmp:
        q = os.path.join(tmp, "q.tsq")
        r = os.path.join(tmp, "r.tsr")
        with open(q, "wb") as f:
            f.write(query)
        subprocess.run(["openssl", "ts", "-reply", "-config", os.path.join(DIR, "ts.cnf"), "-section", section,
                        "-queryfile", q, "-out", r], check=True, capture_output=True)
        with open(r, "rb") as f:
            return f.read()


def other_imprint(query):
    # The hashed message is the last OCTET STRING of the messageImprint: flip its first octet.
    for length in (0x14, 0x20, 0x30, 0x40):
        i = query.find(bytes([0x04, length]))
        if i > 0 and i + 2 + length <= len(query):
            b = bytearray(query)
            b[i + 2] ^= 0xFF
            return bytes(b)
    return query


def der(tag, content):
    n = len(content)
    if n < 0x80:
        return bytes([tag, n]) + content
    length = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(length)]) + length + content


def der_children(b):
    """The elements of a DER SEQUENCE's contents, each with its header."""
    i, out = 0, []
    while i < len(b):
        n, j = b[i + 1], i + 2
        if n & 0x80:
            k = n & 0x7F
            n, j = int.from_bytes(b[j:j + k], "big"), j + k
        out.append(b[i:j + n])
        i = j + n
    return out


def without_policy(query):
    # A TSA that disregards the reqPolicy of the TimeStampReq and answers under its default.
    outer = der_children(query)[0]
    header = 2 if outer[1] < 0x80 else 2 + (outer[1] & 0x7F)
    return der(0x30, b"".join(f for f in der_children(outer[header:]) if f[0] != 0x06))


def verified_cms_content(query):
    # The TimeStampReq inside a signed request, once openssl has verified the signature.
    with tempfile.TemporaryDirectory() as tmp:
        q = os.path.join(tmp, "q.p7")
        c = os.path.join(tmp, "c.tsq")
        with open(q, "wb") as f:
            f.write(query)
        r = subprocess.run(["openssl", "cms", "-verify", "-inform", "DER", "-in", q, "-binary", "-CAfile",
                            os.path.join(DIR, "ca.pem"), "-purpose", "any", "-out", c], capture_output=True)
        if r.returncode != 0:
            return None
        with open(c, "rb") as f:
            return f.read()


# What a hostile server says to drive the terminal of whoever reads its messages.
EVIL = "\x1b]0;pwned\x07\x1b[2J"

def encode(data, coding):
    if coding == "gzip":
        return gzip.compress(data)
    if coding == "deflate":
        return zlib.compress(data)
    if coding == "rawdeflate":
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        return c.compress(data) + c.flush()
    raise ValueError(coding)


def stored_block(data, final=True):
    # RFC 1951 §3.2.4: BFINAL, BTYPE 00, aligned LEN and NLEN, then the octets as they are.
    return bytes([1 if final else 0]) + len(data).to_bytes(2, "little") + \
        (len(data) ^ 0xFFFF).to_bytes(2, "little") + data


def stacked(count):
    # The same coding listed COUNT times over raw deflate streams of one stored block each.
    data = b""
    for _ in range(count):
        data = stored_block(data)
    return data


_BOMB = {}


def bomb(codings):
    # Empty stored blocks (which inflate to nothing) deflated again and again: small on the wire,
    # huge in the middle stages, empty at the end.
    if codings not in _BOMB:
        empty = stored_block(b"", final=False) * 1000000 + stored_block(b"")
        data = empty
        for coding in codings[1:]:
            data = encode(data, coding)
        _BOMB[codings] = data
    return _BOMB[codings]


# TimeStampResp { PKIStatusInfo { rejection, failInfo badAlg|badDataFormat } }
REJECTION = bytes.fromhex("3009 3007 020102 0302 0584".replace(" ", ""))
# granted, no token
GRANTED_EMPTY = bytes.fromhex("3005 3003 020100".replace(" ", ""))
CODED_TEXT = b"Quillet coded body. " * 50


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, body, ctype="application/timestamp-reply", status=200, extra=(), reason=None):
        self.send_response(status, reason)
        self.send_header("Content-Type", ctype)
        for k, v in extra:
            self.send_header(k, v)
        if not any(k.lower() == "transfer-encoding" for k, _ in extra):
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        query = self.rfile.read(n)
        path = self.path.strip("/")
        if self.headers.get("Proxy-Authorization") is not None:
            return self.send(b"proxy credentials reached the server", "text/plain", 400)
        if AUTH is not None and self.headers.get("Authorization") != AUTH:
            return self.send(b"unauthorized", "text/plain", 401, [("WWW-Authenticate", 'Basic realm="tsa"')])
        if self.headers.get("Content-Type") != "application/timestamp-query":
            return self.send(b"bad request", "text/plain", 400)
        if path == "ok":
            return self.send(ts_reply(query), "application/timestamp-reply; charset=binary")
        if path == "ec":
            return self.send(ts_reply(query, "tsa_ec"))
        if path == "big":
            return self.send(ts_reply(query, "tsa_big"))
        if path == "huge":
            return self.send(ts_reply(query, "tsa_huge"))
        if path == "evil-reason":
            return self.send(b"no", "text/plain", 503, reason="Busy" + EVIL)
        if path == "evil-text":
            # rejection, statusString { UTF8String }, failInfo systemFailure
            text = der(0x30, der(0x0C, ("try later" + EVIL).encode()))
            info = der(0x30, bytes.fromhex("020102") + text + bytes.fromhex("03050600000040"))
            return self.send(der(0x30, info))
        if path == "evil-tsa":
            return self.send(ts_reply(query, "tsa_evil"))
        if path == "nopolicy":
            return self.send(ts_reply(without_policy(query)))
        if path == "cms":
            content = verified_cms_content(query)
            if content is None:
                return self.send(b"the signed request does not verify", "text/plain", 400)
            return self.send(ts_reply(content))
        if path == "reject":
            return self.send(REJECTION)
        if path == "empty":
            return self.send(GRANTED_EMPTY)
        if path == "500":
            return self.send(b"internal error", "text/plain", 500)
        if path == "html":
            return self.send(b"<html>hello</html>", "text/html")
        if path == "garbage":
            return self.send(os.urandom(300))
        if path == "other":
            return self.send(ts_reply(other_imprint(query)))
        if path == "badsig":
            b = bytearray(ts_reply(query))
            b[-1] ^= 0x01
            return self.send(bytes(b))
        if path == "base64":
            import base64
            return self.send(base64.b64encode(ts_reply(query)), "application/timestamp-reply")
        if path == "chunked":
            body = ts_reply(query)
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Content-Length", "5")  # ignored: Transfer-Encoding wins
            self.end_headers()
            for i in range(0, len(body), 100):
                piece = body[i:i + 100]
                self.wfile.write(b"%X\r\n" % len(piece) + piece + b"\r\n")
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
            return
        if path == "gzip":
            return self.send(gzip.compress(ts_reply(query)), extra=[("Content-Encoding", "gzip")])
        if path == "deflate":
            return self.send(zlib.compress(ts_reply(query)), extra=[("Content-Encoding", "deflate")])
        if path.startswith("coded/"):
            # Codings listed in the order they are applied (RFC 9110 §8.4); the body is a
            # timestamp reply when the list ends with "+ts", else a fixed text.
            wanted = path[len("coded/"):]
            data = ts_reply(query) if wanted.endswith("+ts") else CODED_TEXT
            codings = wanted.removesuffix("+ts").split(",")
            for coding in codings:
                data = encode(data, coding)
            listed = ", ".join("deflate" if c == "rawdeflate" else c for c in codings)
            return self.send(data, extra=[("Content-Encoding", listed)])
        if path == "stacked":
            return self.send(stacked(1000), extra=[("Content-Encoding", ",".join(["deflate"] * 1000))])
        if path.startswith("bomb/"):
            # The codings as listed, applied in that order over the empty blocks (the first is
            # the empty blocks' own raw deflate).
            codings = tuple(path[len("bomb/"):].split(","))
            return self.send(bomb(codings), extra=[("Content-Encoding", ", ".join(codings))])
        if path == "endless":
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.end_headers()
            try:
                while True:
                    self.wfile.write(b"\x30" * 65536)
            except (BrokenPipeError, ConnectionResetError):
                return
        if path == "stall":
            time.sleep(30)
            return
        if path == "redirect":
            self.send_response(302)
            self.send_header("Location", "/ok")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        return self.send(b"not found", "text/plain", 404)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    args = sys.argv[2:]
    if "--tls" in args:
        i = args.index("--tls")
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        if "--tls10" in args:
            ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
            ctx.minimum_version = ssl.TLSVersion.TLSv1
            ctx.maximum_version = ssl.TLSVersion.TLSv1
        ctx.load_cert_chain(args[i + 1], args[i + 2])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
