#!/usr/bin/env bash
# Runs the README's walk-through block as it is written, in an empty
# directory, with the built quorix first on PATH.
# Usage: readme_walkthrough.sh README.md DIR_OF_QUORIX
set -euo pipefail
readme=$1
bindir=$(cd "$2" && pwd)
script=$(sed -n '/^<!-- walkthrough:begin -->$/,/^<!-- walkthrough:end -->$/p' "$readme" |
         sed -e '1,/^```sh$/d' -e '/^```$/,$d')
if [ -z "$script" ]; then
  echo "no walk-through block in $readme" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
unset QUORIX_STORE
export HOME="$work/home" XDG_DATA_HOME="$work/xdg"
export PATH="$bindir:$PATH"
bash -euo pipefail -c "$script"
# The revocation the walk-through carried over holds on the agent's host.
status=0
quorix --store agent-host check build-bot push --project acme/web --issuer alice > /dev/null || status=$?
if [ "$status" -ne 1 ]; then
  echo "the revoked grant still answers (status $status) on the agent's host" >&2
  exit 1
fi
if ! quorix --store agent-host grants build-bot --json | grep -q '"locally_revoked":true'; then
  echo "the agent's host does not list the grant as revoked" >&2
  exit 1
fi
# Nothing of the person's secret reached the agent's host.
if find agent-host -name secret.key -path '*alice*' | grep -q .; then
  echo "the agent's host holds a secret key of alice" >&2
  exit 1
fi
echo "walk-through passed"
