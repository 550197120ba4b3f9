#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with. Runs apt only when a
# package is missing (CI always starts with `apt-get update`, see .ci/run).
set -euo pipefail

PACKAGES=(
  g++ cmake make pkg-config
  libsqlite3-dev libssl-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  util-linux python3 locales
  clang libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
