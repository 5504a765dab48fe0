#!/usr/bin/env bash
# Start-up time, idle memory and /api/health throughput of the release server, beside a minimal
# FastAPI + uvicorn server answering the same route on the same machine.
# Needs: the release build (build/bin/brenvik), wrk, python3-fastapi, python3-uvicorn.
set -euo pipefail
cd "$(dirname "$0")/.."
{ command -v wrk >/dev/null && /usr/bin/python3 -c "import fastapi, uvicorn" 2>/dev/null; } || apt-get install -y -qq --no-install-recommends wrk python3-fastapi python3-uvicorn >/dev/null
BIN=build/bin/brenvik
[ -x "$BIN" ] || { cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIREL_TESTS=OFF >/dev/null; cmake --build build -j"$(nproc)" --target brenvik; }
WORK=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$WORK"' EXIT
export TAVIREL_PLATFORM=macos TAVIREL_PROJECT_ROOT="$WORK" TAVIREL_DATA_DIR="$WORK/data" TAVIREL_RUNTIME_DIR="$WORK/runtime"
PORT=18731

# 1. Start to first 200 (best of 10 starts), timed by a poller that launches the server itself
#    so no process start of the poller is counted.
best=$(/usr/bin/python3 - "$BIN" $PORT "$WORK" <<'PY'
import http.client, shutil, subprocess, sys, time
binary, port, work = sys.argv[1], int(sys.argv[2]), sys.argv[3]
best = None
for _ in range(10):
    shutil.rmtree(work + "/data", ignore_errors=True)
    start = time.perf_counter()
    proc = subprocess.Popen([binary, "--port", str(port)], stderr=subprocess.DEVNULL)
    while True:
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
            c.request("GET", "/api/health")
            ok = c.getresponse().status == 200
            c.close()
            if ok:
                break
        except OSError:
            time.sleep(0.0005)
    elapsed = (time.perf_counter() - start) * 1000
    proc.terminate(); proc.wait()
    best = elapsed if best is None else min(best, elapsed)
print(f"{best:.1f}")
PY
)
echo "start-up to first 200: $best ms (best of 10, fresh data directory)"

# 2. Idle resident memory.
"$BIN" --port $PORT 2>/dev/null &
pid=$!
until curl -sf -o /dev/null "http://127.0.0.1:$PORT/api/health"; do sleep 0.01; done
sleep 1
echo "idle resident memory: $(awk '/VmRSS/{printf "%.1f MB", $2/1024}' /proc/$pid/status)"

# 3. Throughput with 32 keep-alive connections.
ours=$(wrk -t4 -c32 -d10s "http://127.0.0.1:$PORT/api/health" | awk '/Requests\/sec/{print $2}')
kill $pid; wait $pid 2>/dev/null || true

cat > "$WORK/fastapi_health.py" <<'PY'
from fastapi import FastAPI
app = FastAPI()
@app.get("/api/health")
def health():
    return {"status": "ok", "product": "Tavirel", "api_version": "0.1.0"}
PY
(cd "$WORK" && /usr/bin/python3 -m uvicorn fastapi_health:app --port $((PORT+1)) --log-level warning) &
upid=$!
until curl -sf -o /dev/null "http://127.0.0.1:$((PORT+1))/api/health"; do sleep 0.05; done
theirs=$(wrk -t4 -c32 -d10s "http://127.0.0.1:$((PORT+1))/api/health" | awk '/Requests\/sec/{print $2}')
kill $upid; wait $upid 2>/dev/null || true
echo "health requests/s, 32 keep-alive connections: brenvik $ours, FastAPI+uvicorn $theirs ($(awk "BEGIN{printf \"%.1f\", $ours/$theirs}")x)"
