#!/usr/bin/env python3
"""An agent that signs every request it sends with its grant (RFC 9421).

    signed_agent.py --store DIR --agent NAME --url URL [--connect HOST:PORT]
                    [--method POST] [--body TEXT] [--send-twice] [--tamper-body]

The agent signs the request as the delegate of its active grant: the grant
travels in the Quorix-Grant field, and the Signature-Input and Signature
fields prove that the agent holds the delegate's key and that method, URL,
body and grant are as it sent them, once. It sends the request with urllib
and prints the server's answer, one line "STATUS REASON".

--url is the URL as the server names itself (its public origin); --connect
sends it to another address, as to a server behind a proxy. --send-twice
sends the same signed request again (a replay), --tamper-body sends another
body under the signature: the server refuses both.
"""

import argparse
import sys
import urllib.error
import urllib.parse
import urllib.request

import quorix


def send(url, method, headers, body):
    request = urllib.request.Request(url, data=body, headers=headers, method=method)
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.status, answer.read().decode("utf-8")
    except urllib.error.HTTPError as answer:
        return answer.code, answer.read().decode("utf-8")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--store", help="store directory (default: the quorix command's)")
    parser.add_argument("--agent", required=True, help="the agent's identity name")
    parser.add_argument("--url", required=True, help="the URL as the server names itself")
    parser.add_argument("--connect", help="HOST:PORT to send the request to instead")
    parser.add_argument("--method", default="POST")
    parser.add_argument("--body", default="")
    parser.add_argument("--send-twice", action="store_true", help="send the same signed request again")
    parser.add_argument("--tamper-body", action="store_true", help="send another body under the signature")
    parser.add_argument("--grant-file", help="present this certificate instead of the active grant")
    args = parser.parse_args(argv)

    body = args.body.encode("utf-8")
    headers = {"Content-Type": "application/json"} if body else {}
    try:
        store = quorix.Store(args.store) if args.store else quorix.Store.default()
        grant = quorix.verify(open(args.grant_file, "rb").read()) if args.grant_file else None
        headers.update(quorix.sign_request(args.method, args.url, headers, body, store=store, delegate=args.agent,
                                           grant=grant))
    except quorix.Error as error:
        print(f"agent: {error}", file=sys.stderr)
        return 2

    target = args.url
    if args.connect:
        parts = urllib.parse.urlsplit(args.url)
        target = urllib.parse.urlunsplit(("http", args.connect, parts.path, parts.query, ""))
    if args.tamper_body:
        body = body + b" "
    status, reason = send(target, args.method, headers, body)
    print(f"{status} {reason}")
    if args.send_twice:
        status, reason = send(target, args.method, headers, body)
        print(f"{status} {reason}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
