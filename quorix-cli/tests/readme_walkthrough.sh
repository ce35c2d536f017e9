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
# Nothing of the person's secret reached the agent's host.
if find agent-host -name secret.key -path '*alice*' | grep -q .; then
  echo "the agent's host holds a secret key of alice" >&2
  exit 1
fi
echo "walk-through passed"
