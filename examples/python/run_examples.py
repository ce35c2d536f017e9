#!/usr/bin/env python3
"""Runs the examples against a fresh store and checks their answers: the
agent acts only inside its grant; the server answers 200 only for a request
its trusted issuer's grant covers, 403 with the reason otherwise; and the
signing agent's requests are served once, while a replayed or altered one is
refused with 401; a server with a store of its own refuses a grant whose
revocation that store keeps, though it never held the certificate. Exits
non-zero on the first wrong answer."""

import json
import os
import pathlib
import subprocess
import sys
import tempfile

import quorix

HERE = pathlib.Path(__file__).resolve().parent
SERVER = "https://git.example.org"


def run(script, *args):
    result = subprocess.run([sys.executable, str(HERE / script), *args], capture_output=True, text=True,
                            timeout=120)
    return result.returncode, result.stdout


def expect(condition, what):
    if not condition:
        print(f"FAILED: {what}")
        sys.exit(1)
    print(f"ok: {what}")


def check_signed_requests(tmp, store, alice, mallory):
    """The signing agent and the verifying server: a request signed as the
    delegate is served once; a replayed one, an altered one, one outside the
    grant and one under an untrusted issuer's grant are refused."""
    server_store = quorix.Store(tmp / "server-signed", create=True)  # the person's trust, no certificate of the agents
    server = subprocess.Popen([sys.executable, str(HERE / "signed_server.py"), "--trust", alice.public_key,
                               "--public-origin", SERVER, "--replay-cache", str(tmp / "server-nonces"),
                               "--store", server_store.path, "--seconds", "60"],
                              stdout=subprocess.PIPE, text=True, env=os.environ.copy())
    store.create_identity("signing-bot", agent=True)
    signing = store.grant(alice, "signing-bot", permissions=["push"], servers=[SERVER], projects=["acme/*"],
                          expires_in=3600)
    try:
        first = server.stdout.readline()
        expect(first.startswith("listening on 127.0.0.1:"), "the signing server starts")
        connect = first.split()[-1]
        base = ["--store", str(tmp / "store"), "--connect", connect, "--body", '{"change": 1}']

        def agent(name, project, *extra):
            url = f"{SERVER}/projects/{project}?permission=push"
            return run("signed_agent.py", *base, "--agent", name, "--url", url, *extra)

        status, out = agent("signing-bot", "acme/web")
        expect(status == 0 and out.startswith("200 allowed: push for \"signing-bot\""),
               f"a signed request is served: {out.strip()}")
        status, out = agent("signing-bot", "acme/web", "--send-twice")
        lines = out.splitlines()
        expect(status == 0 and lines[0].startswith("200 ") and lines[1].startswith("401 ")
               and "seen before" in lines[1], f"a replayed request is refused: {lines[-1]}")
        status, out = agent("signing-bot", "acme/web", "--tamper-body")
        expect(status == 0 and out.startswith("401 ") and "Content-Digest" in out,
               f"an altered request is refused: {out.strip()}")
        status, out = agent("signing-bot", "other/web")
        expect(status == 0 and out.startswith("403 ") and "outside the grant" in out,
               f"a request outside the grant is refused: {out.strip()}")
        store.create_identity("deploy-bot", agent=True)
        store.grant(mallory, "deploy-bot", permissions=["full"])
        status, out = agent("deploy-bot", "acme/web")
        expect(status == 0 and out.startswith("401 ") and "not a trusted issuer" in out,
               f"a grant from an untrusted issuer is refused: {out.strip()}")
        # Revoked by alice; the server's store keeps the revocation though it
        # never held the certificate, and refuses the grant from then on.
        (tmp / "signing.json").write_text(signing.storage_text)
        revoked = store.revoke(alice, signing)
        kept = server_store.import_document(json.dumps(revoked.document))
        expect(kept.pending, "the server's store keeps the revocation of a grant it does not hold")
        status, out = agent("signing-bot", "acme/web", "--grant-file", str(tmp / "signing.json"))
        expect(status == 0 and out.startswith("401 ") and "revocation" in out,
               f"a revoked grant is refused by the server: {out.strip()}")
    finally:
        server.terminate()
        server.wait(timeout=30)
        server.stdout.close()


def main():
    with tempfile.TemporaryDirectory(prefix="quorix-examples-") as tmp:
        tmp = pathlib.Path(tmp)
        store = quorix.Store(tmp / "store", create=True)
        alice = store.create_identity("alice")
        mallory = store.create_identity("mallory")
        store.create_identity("build-bot", agent=True)
        base = ["--store", str(tmp / "store"), "--agent", "build-bot"]

        status, out = run("agent.py", *base, "--permission", "push", "--project", "acme/web")
        expect(status == 1 and "no active grant" in out, "the agent refuses without a grant")

        grant = store.grant(alice, "build-bot", permissions=["push"], servers=[SERVER], projects=["acme/*"],
                            expires_in=3600)
        (tmp / "good.json").write_text(grant.storage_text)
        status, out = run("agent.py", *base, "--permission", "push", "--project", "acme/web", "--server", SERVER,
                          "--trust", alice.did)
        expect(status == 0 and out.startswith("acting: push on acme/web under grant " + grant.id),
               "the agent acts inside its grant")
        status, out = run("agent.py", *base, "--permission", "push", "--project", "other/web")
        expect(status == 1 and "does not cover push other/web" in out, "the agent refuses outside its grant")
        status, out = run("agent.py", *base, "--permission", "push", "--trust", mallory.public_key)
        expect(status == 1 and "not issued by" in out, "the agent refuses a grant from an untrusted issuer")

        forged = store.grant(mallory, "build-bot", permissions=["full"])
        (tmp / "forged.json").write_text(forged.storage_text)
        (tmp / "tampered.json").write_text(grant.storage_text.replace('"push"', '"full"'))
        requests = [
            {"project": "acme/web", "permission": "push", "certificate": "good.json"},
            {"project": "other/web", "permission": "push", "certificate": "good.json"},
            {"project": "acme/web", "permission": "admin", "certificate": "good.json"},
            {"project": "acme/web", "permission": "push", "certificate": "forged.json"},
            {"project": "acme/web", "permission": "push", "certificate": "tampered.json"},
            {"project": "acme/web", "permission": "push", "certificate": None},
        ]
        (tmp / "requests.json").write_text(json.dumps(requests))
        status, out = run("server_check.py", "--trust", alice.public_key, "--server-url", SERVER,
                          "--requests", str(tmp / "requests.json"), "--seconds", "60")
        lines = out.splitlines()
        expect(status == 0 and lines[0].startswith("listening on 127.0.0.1:"), "the server starts and stops")
        answers = lines[1:]
        expect(len(answers) == len(requests), "the server answers every request")
        expected = [
            ("200", "allowed: push on acme/web for build-bot, granted by alice"),
            ("403", "project other/web is outside the grant"),
            ("403", "the grant does not include admin"),
            ("403", "the certificate does not verify against the trusted issuer"),
            ("403", "the certificate does not verify against the trusted issuer"),
            ("403", "no certificate in the Quorix-Certificate header"),
        ]
        for answer, (code, reason) in zip(answers, expected):
            expect(answer.startswith(code + " ") and reason in answer, f"server: {answer}")
        # A server with a store of its own: alice's revocation, imported,
        # refuses her grant there although the store never held it.
        server_store = quorix.Store(tmp / "server-check", create=True)
        server_store.import_document(json.dumps(store.revoke(alice, grant).document))
        (tmp / "one.json").write_text(json.dumps(requests[:1]))
        status, out = run("server_check.py", "--trust", alice.public_key, "--server-url", SERVER,
                          "--requests", str(tmp / "one.json"), "--store", server_store.path, "--seconds", "60")
        answer = out.splitlines()[-1]
        expect(status == 0 and answer.startswith("403 ") and "revoked in this server's store" in answer,
               f"server with a store: {answer}")
        check_signed_requests(tmp, store, alice, mallory)
    print("examples: all answers as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
