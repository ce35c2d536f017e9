#!/usr/bin/env bash
# Installs the Debian packages this project builds against, and nothing when
# they are all present already; then the npm package of the request
# library's interoperability test (the version its lockfile pins).
set -euo pipefail

packages=(g++ cmake make pkg-config libsodium-dev libssl-dev nlohmann-json3-dev
          libtomlplusplus-dev librust-blake3-dev libicu-dev libcli11-dev
          libgtest-dev libgmock-dev libbenchmark-dev
          python3 python3-dev pybind11-dev python3-pytest python3-pip
          postgresql-15 libpq-dev)
# Node.js runs the independent RFC 9421 implementation of the
# interoperability test; a Node.js installed otherwise is used as it is.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi
if [ "${QUORIX_SETUP_FUZZ:-0}" = 1 ]; then
  packages+=(clang-16 libclang-rt-16-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -ne 0 ]; then
  echo "setup: installing ${missing[*]}"
  if [ "$(id -u)" -eq 0 ]; then
    sudo_cmd=()
  elif command -v sudo >/dev/null 2>&1; then
    sudo_cmd=(sudo)
  else
    echo "setup: missing packages (${missing[*]}) and neither root nor sudo" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# http-message-signatures, exactly as package-lock.json pins it.
interop="$(dirname "$0")/../quorix-request/tests/interop"
if ! cmp -s "$interop/package-lock.json" "$interop/node_modules/.package-lock.json.installed" 2>/dev/null; then
  echo "setup: installing the npm packages of $interop"
  (cd "$interop" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$interop/package-lock.json" "$interop/node_modules/.package-lock.json.installed"
fi
