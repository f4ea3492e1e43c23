#!/usr/bin/env bash
# Installs every Debian package zarnic needs to build, run, test and benchmark.
# Idempotent: runs `apt-get update` and `apt-get install` only when something is missing.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build ccache pkg-config
  # libraries
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libsqlite3-dev
  libtomlplusplus-dev libyaml-cpp-dev
  libspdlog-dev libfmt-dev
  libcurl4-openssl-dev
  # tests
  libgtest-dev libgmock-dev
  python3 python3-pytest python3-requests python3-nacl python3-paho-mqtt
  python3-jsonschema python3-yaml  # the API description checked against real answers
  mosquitto-clients curl openssl
  # Debian package: dpkg-shlibdeps for CPack, adduser for its scripts, systemd-analyze for its unit
  dpkg-dev adduser systemd
  # benchmarks
  libbenchmark-dev libmosquitto-dev mosquitto wrk nginx-light
)

missing=()
for pkg in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "setup: missing packages: ${missing[*]}" >&2
  echo "setup: run as root (or with sudo) to install them" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
