"""A model hub on 127.0.0.1 over HTTPS for the page's download tests.

The certificate is made by openssl for 127.0.0.1; the program trusts it
through CURL_CA_BUNDLE and SSL_CERT_FILE (see `env()`). Files are served
from a table of path -> body; every other path answers 404. A served body
can be paced (pieces with a pause between them) so that a download lasts
long enough to be watched, and its second part (from the fraction `hold_at`
of it on) can be held back until the test opens the gate.

A path can also be answered the way a hostile or broken hub answers
(`serve_hostile`), so that a page test can watch a download fail:
  "html"      200 with an HTML page (Content-Type text/html)
  "gzip"      200 with the body marked Content-Encoding: gzip, unasked
  "partial"   206 with a Content-Range, to a request without a range
  "short"     Content-Length of the whole body, half of it sent, then closed
  "wrong_sha" the body with an X-Linked-Etag that is not its SHA-256
  "stall"     headers and then silence until the hub closes (the program
              gives up after its low-speed window, 30 s per attempt)
"""
import hashlib
import http.server
import os
import ssl
import subprocess
import threading


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # keep the test output readable
        pass

    def do_GET(self):
        hub = self.server.hub
        path = self.path.split("?", 1)[0]
        with hub.lock:
            hub.requests.append(path)
            body = hub.files.get(path)
            hostile = hub.hostile.get(path)
        if hostile is not None:
            self._answer_hostile(*hostile)
            return
        if body is None:
            self.send_response(404)
            self.send_header("Content-Length", "9")
            self.send_header("Content-Type", "text/plain")
            self.end_headers()
            self.wfile.write(b"not found")
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Content-Type", "application/octet-stream")
        self.end_headers()
        piece = hub.piece_size
        try:
            for start in range(0, len(body), piece):
                if start >= len(body) * hub.hold_at:
                    hub.gate.wait(timeout=60)
                if start > 0 and hub.pause:
                    threading.Event().wait(hub.pause)
                self.wfile.write(body[start:start + piece])
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass


    def _answer_hostile(self, mode, body):
        hub = self.server.hub
        status, headers, sent = 200, {"Content-Type": "application/octet-stream"}, body
        if mode == "html":
            headers["Content-Type"] = "text/html; charset=utf-8"
        elif mode == "gzip":
            headers["Content-Encoding"] = "gzip"
        elif mode == "partial":
            status, sent = 206, body[len(body) // 2:]
            headers["Content-Range"] = f"bytes {len(body) // 2}-{len(body) - 1}/{len(body)}"
        elif mode == "wrong_sha":
            headers["X-Linked-Etag"] = '"' + hashlib.sha256(b"another file").hexdigest() + '"'
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body) if mode in ("short", "stall") else len(sent)))
        if mode in ("short", "stall"):
            self.send_header("Connection", "close")
        self.end_headers()
        try:
            if mode == "stall":
                self.wfile.flush()
                hub.closing.wait(timeout=600)
            elif mode == "short":
                self.wfile.write(body[:len(body) // 2])
                self.wfile.flush()
            else:
                self.wfile.write(sent)
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True


class ModelHub:
    def __init__(self, folder, piece_size=64 * 1024, pause=0.0):
        self.folder = folder
        self.cert = os.path.join(folder, "hub-cert.pem")
        key = os.path.join(folder, "hub-key.pem")
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
             "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
             "-keyout", key, "-out", self.cert],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.files = {}
        self.hostile = {}
        self.closing = threading.Event()
        self.requests = []
        self.lock = threading.Lock()
        self.piece_size = piece_size
        self.pause = pause
        self.gate = threading.Event()
        self.gate.set()
        self.hold_at = 0.5
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self.server.daemon_threads = True
        self.server.hub = self
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def base_url(self):
        return f"https://127.0.0.1:{self.server.server_address[1]}"

    def serve(self, path, body):
        with self.lock:
            self.hostile.pop(path, None)
            self.files[path] = body

    def serve_hostile(self, path, mode, body=b""):
        """Answers `path` the hostile way `mode` (see the module's text)
        around `body` (an HTML page for "html" when empty)."""
        if mode == "html" and not body:
            body = b"<!DOCTYPE html><html><body>" + b"<p>not here</p>" * 100 + b"</body></html>"
        with self.lock:
            self.files.pop(path, None)
            self.hostile[path] = (mode, body)

    def request_count(self, path):
        with self.lock:
            return self.requests.count(path)

    def env(self, speech_owner="speech-owner"):
        """The settings that point the program's downloads at this hub."""
        return {
            "VELMIRA_HF_MIRROR": self.base_url,
            "VELMIRA_HF_ORIGIN": self.base_url,
            "VELMIRA_SPEECH_REPO_OWNER": speech_owner,
            "VELMIRA_TRANSLATION_REPO_OWNER": "translation-owner",
            "CURL_CA_BUNDLE": self.cert,
            "SSL_CERT_FILE": self.cert,
        }

    def close(self):
        self.gate.set()
        self.closing.set()
        self.server.shutdown()
        self.server.server_close()
