#!/usr/bin/env bash
# The main job: builds the project and shows what one usage event becomes.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j"$(nproc)" --target fw_print_upload_url
# A fresh random key and vector for every run; they are never printed.
FERNWICK_PAYLOAD_KEY=$(python3 -c 'import secrets,string; print("".join(secrets.choice(string.ascii_lowercase) for _ in range(24)))')
FERNWICK_PAYLOAD_IV=$(python3 -c 'import secrets,string; print("".join(secrets.choice(string.punctuation) for _ in range(8)))')
export FERNWICK_PAYLOAD_KEY FERNWICK_PAYLOAD_IV
export FERNWICK_SERVICE_URL=http://127.0.0.1:8080
build/release/examples/fw_print_upload_url
