#!/usr/bin/env bash
# The main job: builds the library, a demo host and a local collecting service, then shows
# usage events delivered, cached while the service refuses them, and replayed once it
# accepts again. Leaves nothing behind.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j"$(nproc)" --target Fernwick fw_collector fw_demo_host >/dev/null

BIN=build/release/examples
WORK=$(mktemp -d)
COLLECTOR=""
cleanup() {
  [ -z "$COLLECTOR" ] || kill "$COLLECTOR" 2>/dev/null || true
  [ -z "$COLLECTOR" ] || wait "$COLLECTOR" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# Private folders for the offline cache and the registry, and a fresh random key and
# vector for this run, shared by the host and the collector; they are never printed.
export XDG_DATA_HOME="$WORK/data" XDG_CONFIG_HOME="$WORK/config"
FERNWICK_PAYLOAD_KEY=$(python3 -c 'import secrets,string; print("".join(secrets.choice(string.ascii_lowercase) for _ in range(24)))')
FERNWICK_PAYLOAD_IV=$(python3 -c 'import secrets,string; print("".join(secrets.choice(string.punctuation) for _ in range(8)))')
export FERNWICK_PAYLOAD_KEY FERNWICK_PAYLOAD_IV

"$BIN/fw_collector" "$WORK/port" &
COLLECTOR=$!
for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.05; done
export FERNWICK_SERVICE_URL="http://127.0.0.1:$(cat "$WORK/port")"

echo
echo "== 1. The collecting service accepts: two events are delivered"
"$BIN/fw_demo_host" send 2 Open
"$BIN/fw_demo_host" cache

echo
echo "== 2. The service refuses (503): the events go to the offline cache"
kill -USR1 "$COLLECTOR"; sleep 0.5
"$BIN/fw_demo_host" send 2 Save
"$BIN/fw_demo_host" cache

echo
echo "== 3. The service accepts again: the next event is delivered, then the cache is replayed"
kill -USR2 "$COLLECTOR"; sleep 0.5
"$BIN/fw_demo_host" send 1 Close
"$BIN/fw_demo_host" cache
