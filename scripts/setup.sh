#!/usr/bin/env bash
# Installs the Debian packages this project builds against, and nothing when
# they are all present already.
set -euo pipefail

packages=(g++ cmake make pkg-config libsodium-dev libssl-dev nlohmann-json3-dev
          libtomlplusplus-dev librust-blake3-dev libicu-dev libcli11-dev
          libgtest-dev libgmock-dev libbenchmark-dev
          python3 python3-dev pybind11-dev python3-pytest python3-pip)
if [ "${QUORIX_SETUP_FUZZ:-0}" = 1 ]; then
  packages+=(clang-16 libclang-rt-16-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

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
