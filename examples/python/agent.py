#!/usr/bin/env python3
"""An agent that checks its active grant before it acts.

    agent.py --store DIR --agent NAME --permission PERMISSION
             [--project NAME] [--server URL] [--trust ISSUER]

It opens the store, takes its active grant (the newest one neither revoked
nor expired), and acts only when that grant covers what it is about to do.
With --trust (a did:key, or the did:quorix of an identity in the store) the
grant must also have been issued by that identity: the store's selection
alone proves nothing about who issued it.

Exit status 0 when it acted, 1 when it refused, 2 on an error.
"""

import argparse
import sys

import quorix


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--store", help="store directory (default: the quorix command's)")
    parser.add_argument("--agent", required=True, help="the agent's identity name")
    parser.add_argument("--permission", required=True, choices=quorix.PERMISSIONS)
    parser.add_argument("--project")
    parser.add_argument("--server")
    parser.add_argument("--trust", help="the issuer the grant must come from")
    args = parser.parse_args(argv)

    try:
        store = quorix.Store(args.store) if args.store else quorix.Store.default()
        grant = store.active_grant(args.agent)
        if grant is None:
            print(f"refusing: {args.agent} has no active grant")
            return 1
        if args.trust:
            try:
                quorix.verify(grant.storage_text, issuer=args.trust, store=store)
            except quorix.VerificationError as error:
                print(f"refusing: the active grant was not issued by {args.trust}: {error}")
                return 1
        if not grant.allows(args.permission, server=args.server, project=args.project):
            what = " ".join(x for x in (args.permission, args.project, args.server) if x)
            print(f"refusing: the active grant {grant.id} does not cover {what}")
            return 1
    except quorix.Error as error:
        print(f"agent: {error}", file=sys.stderr)
        return 2

    expires = grant.expires.isoformat() if grant.expires else "never"
    target = f" on {args.project}" if args.project else ""
    print(f"acting: {args.permission}{target} under grant {grant.id} from {grant.issuer_name} (expires {expires})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
