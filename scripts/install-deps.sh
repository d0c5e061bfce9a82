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

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
echo "installing: ${missing[*]}" >&2
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
