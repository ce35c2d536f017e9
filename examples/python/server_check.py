#!/usr/bin/env python3
"""A server-side check: a request is served only when the grant it carries
covers it.

    server_check.py --trust DID_KEY --server-url URL [--seconds N]
    server_check.py --trust DID_KEY --server-url URL --requests FILE

The client sends the certificate's text, base64-encoded, in the header
"Quorix-Certificate", and asks for PERMISSION on PROJECT with
`POST /projects/PROJECT?permission=PERMISSION`. The server verifies the
certificate against the one issuer it trusts (a did:key text), then asks
the grant whether it covers this server (--server-url), the project and the
permission. It answers 200, or 403 with the reason as the body.

The server listens on 127.0.0.1 on a port the system picks, and stops by
itself: after --seconds (default 30), or, with --requests, once it has
answered the requests listed in FILE (a JSON list of objects with
"project", "permission" and "certificate", the certificate's file name or
null), printing one line "STATUS REASON" for each.

Without --store the server cannot see revocations filed elsewhere, only the
certificate's own expiry. With --store DIR it honours the revocations that
store holds: those a feed it follows brings, or revocation files imported
into it (quorix import). The store needs the person's identity and trust,
not the agents' certificates: a revocation of a grant it never stored is
kept and still refuses that grant.
"""

import argparse
import base64
import binascii
import http.server
import json
import pathlib
import sys
import threading
import urllib.error
import urllib.parse
import urllib.request

import quorix

HEADER = "Quorix-Certificate"
MAX_HEADER = 64 * 1024


def decide(certificate_header, trusted_issuer, server_url, project, permission, store=None):
    """(status, reason) for one request."""
    if not certificate_header:
        return 403, f"no certificate in the {HEADER} header"
    if len(certificate_header) > MAX_HEADER:
        return 403, "the certificate header is too long"
    try:
        document = base64.b64decode(certificate_header, validate=True)
    except (binascii.Error, ValueError):
        return 403, "the certificate header is not base64"
    if permission not in quorix.PERMISSIONS:
        return 403, f"unknown permission {permission!r}"
    try:
        grant = quorix.verify(document, issuer=trusted_issuer, store=store)
    except quorix.AdmissionError as error:
        return 403, f"the certificate is not admitted: {error}"
    except quorix.VerificationError as error:
        return 403, f"the certificate does not verify against the trusted issuer: {error}"
    if grant.locally_revoked:
        return 403, f"the grant {grant.id} is revoked in this server's store"
    if grant.expired:
        return 403, f"the grant {grant.id} expired at {grant.expires.isoformat()}"
    scope = grant.scope
    if not scope.has_permission(permission):
        return 403, f"the grant does not include {permission}"
    if not scope.allows_server(server_url):
        return 403, f"server {server_url} is outside the grant"
    if not scope.allows_project(project):
        return 403, f"project {project} is outside the grant"
    return 200, f"allowed: {permission} on {project} for {grant.delegate_name}, granted by {grant.issuer_name}"


def make_handler(trusted_issuer, server_url, store):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):  # noqa: N802 - the http.server name
            url = urllib.parse.urlsplit(self.path)
            if not url.path.startswith("/projects/"):
                return self._answer(404, "unknown path")
            project = urllib.parse.unquote(url.path[len("/projects/"):])
            permission = urllib.parse.parse_qs(url.query).get("permission", [""])[0]
            status, reason = decide(self.headers.get(HEADER), trusted_issuer, server_url, project, permission, store)
            self._answer(status, reason)

        def _answer(self, status, reason):
            body = reason.encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    return Handler


def start(trusted_issuer, server_url, store=None):
    """A running server on 127.0.0.1 (port chosen by the system) and its
    thread."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(trusted_issuer, server_url, store))
    server.timeout = 1
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
    thread.start()
    return server, thread


def send(port, request, base_dir):
    headers = {}
    if request.get("certificate"):
        text = (base_dir / request["certificate"]).read_bytes()
        headers[HEADER] = base64.b64encode(text).decode("ascii")
    project = urllib.parse.quote(request["project"], safe="/")
    permission = urllib.parse.quote(request["permission"])
    url = f"http://127.0.0.1:{port}/projects/{project}?permission={permission}"
    call = urllib.request.Request(url, data=b"", headers=headers, method="POST")
    try:
        with urllib.request.urlopen(call, timeout=10) as answer:
            return answer.status, answer.read().decode("utf-8")
    except urllib.error.HTTPError as answer:
        return answer.code, answer.read().decode("utf-8")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trust", required=True, help="the trusted issuer's did:key")
    parser.add_argument("--server-url", required=True, help="this server's URL as grants name it")
    parser.add_argument("--seconds", type=float, default=30.0, help="stop after this long (default 30)")
    parser.add_argument("--requests", help="JSON file of requests to send, then stop")
    parser.add_argument("--store", help="a store whose revocations are honoured (a feed's, or imported)")
    args = parser.parse_args(argv)
    if not args.trust.startswith("did:key:"):
        parser.error("--trust takes a did:key text")

    server, thread = start(args.trust, args.server_url, quorix.Store(args.store) if args.store else None)
    port = server.server_address[1]
    print(f"listening on 127.0.0.1:{port}", flush=True)
    stopper = threading.Timer(args.seconds, server.shutdown)
    stopper.daemon = True
    stopper.start()
    try:
        if args.requests:
            path = pathlib.Path(args.requests)
            for request in json.loads(path.read_text()):
                status, reason = send(port, request, path.parent)
                print(f"{status} {reason}", flush=True)
            server.shutdown()
        thread.join(args.seconds + 5)
    finally:
        stopper.cancel()
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
