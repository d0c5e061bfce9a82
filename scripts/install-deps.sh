#!/usr/bin/env bash
# Installs the Debian packages that building and testing sluice needs.
# Safe to run any number of times: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential
  cmake
  ninja-build
  pkg-config
  bison
  libgtest-dev
  libgmock-dev
  libsimdjson-dev
  libbenchmark-dev
  libzmq3-dev
  libmimalloc-dev
  libcurl4-openssl-dev
  libcpp-httplib-dev
  libssl-dev
  libpcre2-dev
  ca-certificates
)

# The MCP client's tests talk to MCP servers that run on Node.js: take
# Debian's node and npm when the machine has no npm of its own.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -ne 0 ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
  fi
  echo "installing: ${missing[*]}" >&2
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The MCP servers the tests talk to, at the exact versions of the lock file;
# installed again when the lock file is newer than what is installed.
peers="$(cd "$(dirname "$0")/.." && pwd)/tests/peers"
if [ ! -d "$peers/node_modules" ] || [ "$peers/package-lock.json" -nt "$peers/node_modules" ]; then
  echo "installing the test peers in $peers" >&2
  npm ci --prefix "$peers" --no-audit --no-fund --loglevel=error
  touch "$peers/node_modules"
fi
