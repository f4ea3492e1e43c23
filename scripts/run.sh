#!/usr/bin/env bash
# Builds an optimised zarnic and starts it on the local development config,
# writing that config (with fresh random secrets) on first run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARNIC_BUILD_TESTS=OFF >/dev/null
cmake --build build/release --target zarnic

config=.local/zarnic.toml
if [[ ! -f $config ]]; then
  bash scripts/dev-config.sh "$config"
fi

export ZARNIC_LOG="${ZARNIC_LOG:-info}"
exec build/release/src/zarnic "$config" "$@"
