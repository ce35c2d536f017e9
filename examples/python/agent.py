#!/usr/bin/env python3
"""An agent that checks its active grant before it acts.

    agent.py --store DIR --agent NAME --permission PERMISSION
             [--project NAME] [--server URL] [--trust ISSUER]

It asks the store, at the moment it is about to act, whether its active
grant (the newest one neither revoked nor expired) allows exactly what it is
about to do (Store.check, the answer `quorix check` gives), and acts only
then. With --trust (a did:key, or the did:quorix of an identity in the
store) the grant must also have been issued by that identity: the store's
selection alone proves nothing about who issued it.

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
        answer = store.check(args.agent, args.permission, project=args.project, server=args.server,
                             issuer=args.trust)
        if not answer.allowed:
            if answer.grant_id is None:
                print(f"refusing: {answer.reason}")
            else:
                what = " ".join(x for x in (args.permission, args.project, args.server) if x)
                print(f"refusing: the active grant {answer.grant_id} does not cover {what}: {answer.reason}")
            return 1
    except quorix.Error as error:
        print(f"agent: {error}", file=sys.stderr)
        return 2

    target = f" on {args.project}" if args.project else ""
    print(f"acting: {args.permission}{target} under grant {answer.grant_id} ({answer.reason})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
