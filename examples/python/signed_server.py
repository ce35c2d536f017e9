#!/usr/bin/env python3
"""A server that serves a request only when it is signed by the delegate of
a grant that covers it (RFC 9421 HTTP Message Signatures, ed25519).

    signed_server.py --trust DID_KEY --public-origin URL [--replay-cache FILE] [--store DIR] [--seconds N]

A client asks for PERMISSION on PROJECT with
`POST /projects/PROJECT?permission=PERMISSION`, signed with
quorix.sign_request (see signed_agent.py). The server rebuilds the URL the
client signed from its own public origin (--public-origin, as the grant's
servers name it; the Host and Forwarded fields are never trusted for it)
and the request's path, and asks quorix.verify_request about the request,
its body and the grant it carries, in one call. It answers 200, 401 when the
proof is missing or bad (signature, freshness, a replayed nonce, an altered
body, a grant that does not verify or is not from the trusted issuer), or
403 when the grant does not cover the request, with the reason as the body.

The nonces seen are kept in --replay-cache FILE, so that a restart of the
server does not let a captured request through again. Without it they are
kept in the process's memory, which remembers only from its start: for the
clock skew allowed (30 s) after it, every request is refused (401), since
one created then may have been accepted by the process before.

With --store, the server honours the revocations that store holds: those a
feed it follows brings, or revocation files imported into it (quorix
import). The store needs the person's identity and trust, not the agents'
certificates: a revocation of a grant it never stored is kept and still
refuses that grant (401).

The server listens on 127.0.0.1 on a port the system picks, prints
"listening on 127.0.0.1:PORT" and stops after --seconds (default 30).
"""

import argparse
import http.server
import sys
import threading
import urllib.parse

import quorix

MAX_BODY = 1024 * 1024


def make_handler(trusted_issuer, public_origin, replay_cache, store):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):  # noqa: N802 - the http.server name
            url = urllib.parse.urlsplit(self.path)
            if not url.path.startswith("/projects/"):
                return self._answer(404, "unknown path")
            try:
                length = int(self.headers.get("Content-Length", "0"))
            except ValueError:
                return self._answer(400, "Content-Length is not a number")
            if length < 0 or length > MAX_BODY:
                return self._answer(413, "the body is too large")
            body = self.rfile.read(length)
            project = urllib.parse.unquote(url.path[len("/projects/"):])
            permission = urllib.parse.parse_qs(url.query).get("permission", [""])[0]
            if permission not in quorix.PERMISSIONS:
                return self._answer(403, "unknown permission")
            verdict = quorix.verify_request(
                self.command, public_origin + self.path, self.headers.items(), body,
                trusted_issuers=[trusted_issuer], permission=permission, project=project,
                replay_cache=replay_cache, store=store)
            self._answer(verdict["status"], verdict["reason"])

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


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trust", required=True, help="the trusted issuer's did:key")
    parser.add_argument("--public-origin", required=True, help="this server's origin as grants name it")
    parser.add_argument("--replay-cache", help="file of the nonces seen (default: in memory)")
    parser.add_argument("--store", help="a store whose revocations are honoured (a feed's, or imported)")
    parser.add_argument("--seconds", type=float, default=30.0, help="stop after this long (default 30)")
    args = parser.parse_args(argv)
    if not args.trust.startswith("did:key:"):
        parser.error("--trust takes a did:key text")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                             make_handler(args.trust, args.public_origin.rstrip("/"),
                                                          args.replay_cache,
                                                          quorix.Store(args.store) if args.store else None))
    print(f"listening on 127.0.0.1:{server.server_address[1]}", flush=True)
    stopper = threading.Timer(args.seconds, server.shutdown)
    stopper.daemon = True
    stopper.start()
    try:
        server.serve_forever(poll_interval=0.1)
    finally:
        stopper.cancel()
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
