#!/usr/bin/env bash
# The main job: builds both deliverables, a demo host and a local collecting service, then
# shows usage events delivered, cached while the service refuses them, and replayed once it
# accepts again; then installs the tool beside a Service/ folder of stand-ins and asks it
# about a few project files. Leaves nothing behind.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
echo "== Building (the first run takes a while)"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release -j"$(nproc)" --target Fernwick fw_collector fw_demo_host \
  ZorvGetFileInfo StubFastMMFix StubZorvMultiVerProjInfo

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

echo
echo "== 4. The tool ZorvGetFileInfo, installed beside a Service/ folder"
APP="$WORK/app"
cmake --install build/release --prefix "$APP" | grep ZorvGetFileInfo
mkdir -p "$APP/Service" "$WORK/projects"
cp build/release/tests/StubFastMMFix.so "$APP/Service/FastMMFix.so"
cp build/release/tests/StubZorvMultiVerProjInfo.so "$APP/Service/ZorvMultiVerProjInfo.so"
echo "The libraries in $APP/Service are stand-ins built from the tests, answering"
echo "whatever ZORV_STUB_RESULT1..3 say; the real FastMMFix and ZorvMultiVerProjInfo come"
echo "with the application family, not with this project."
export ZORV_STUB_RESULT1="stand-in 1.0" ZORV_STUB_RESULT2="Planner" ZORV_STUB_RESULT3="site A"
run_tool() {
  local out rc=0
  out=$("$APP/bin/ZorvGetFileInfo" "$@") || rc=$?
  printf '$ ZorvGetFileInfo %s\n  output: %s\n  exit code: %d\n' "${*:-(no argument)}" "${out:-(nothing)}" "$rc"
}
for f in plan.kvr4 survey.HQL10 model.pzm12 release.zqe3 notes.txt; do
  : >"$WORK/projects/$f"
  run_tool "$WORK/projects/$f"
done
run_tool
rm -r "$APP/Service"
echo "Without the Service/ folder:"
run_tool "$WORK/projects/plan.kvr4"
