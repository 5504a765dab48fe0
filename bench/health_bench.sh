#!/usr/bin/env bash
# Start-up time, idle memory and /api/health throughput of the release server, beside a minimal
# FastAPI + uvicorn server answering the same route on the same machine: with 32 keep-alive
# connections, then again while 1,000 idle keep-alive and 100 slow-header connections are held
# open (bench/health_hold.py), with the latency of a fresh health request and the resident
# memory at that point.
# Also nginx (4 workers) answering the same JSON from its configuration, the rate to aim at.
# Needs: the release build (build/bin/brenvik), wrk, python3-fastapi, python3-uvicorn, nginx-light.
set -euo pipefail
cd "$(dirname "$0")/.."
{ command -v wrk >/dev/null && command -v nginx >/dev/null && /usr/bin/python3 -c "import fastapi, uvicorn" 2>/dev/null; } ||
  apt-get install -y -qq --no-install-recommends wrk python3-fastapi python3-uvicorn nginx-light >/dev/null
BIN=build/bin/brenvik
[ -x "$BIN" ] || { cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIREL_TESTS=OFF >/dev/null; cmake --build build -j"$(nproc)" --target brenvik; }
WORK=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$WORK"' EXIT
export TAVIREL_PLATFORM=macos TAVIREL_PROJECT_ROOT="$WORK" TAVIREL_DATA_DIR="$WORK/data" TAVIREL_RUNTIME_DIR="$WORK/runtime"
PORT=18731
ulimit -n "$(ulimit -Hn)"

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

wait_health() { until curl -sf -o /dev/null "http://127.0.0.1:$1/api/health"; do sleep 0.02; done; }
rss() { awk '/VmRSS/{printf "%.1f MB", $2/1024}' "/proc/$1/status"; }

# "requests/s p99-ms" of a 10 s wrk run with 32 keep-alive connections.
load() {
  wrk -t4 -c32 -d10s --latency "http://127.0.0.1:$1/api/health" | awk '
    /Requests\/sec/ { rps = $2 }
    $1 == "99%" { v = $2; u = v; gsub(/[0-9.]/, "", u); sub(/[a-z]+$/, "", v)
                  ms = (u == "us") ? v / 1000 : (u == "s") ? v * 1000 : v }
    END { printf "%.0f %.2f", rps, ms }'
}

# "p50-ms max-ms" of 50 health requests, each on a fresh connection, one after another.
fresh_latency() {
  /usr/bin/python3 - "$1" <<'PY'
import http.client, statistics, sys, time
port = int(sys.argv[1])
times = []
for _ in range(50):
    start = time.perf_counter()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request("GET", "/api/health")
    assert c.getresponse().status == 200
    c.close()
    times.append((time.perf_counter() - start) * 1000)
print(f"{statistics.median(times):.2f} {max(times):.2f}")
PY
}

# Runs every measurement against the server with process id $2 on port $1; prints one table row.
measure() {
  local port=$1 pid=$2 name=$3
  read -r rps p99 <<<"$(load "$port")"
  /usr/bin/python3 bench/health_hold.py "$port" 1000 100 >"$WORK/hold.out" 2>"$WORK/hold.err" &
  local holder=$!
  until grep -q ready "$WORK/hold.out" 2>/dev/null; do sleep 0.1; done
  sleep 1
  read -r fresh_p50 fresh_max <<<"$(fresh_latency "$port")"
  local held_rss; held_rss=$(rss "$pid")
  read -r held_rps held_p99 <<<"$(load "$port")"
  kill $holder; wait $holder 2>/dev/null || true
  printf "%-16s %10s %9s | %10s %9s %13s %11s %12s\n" "$name" "$rps" "$p99" "$held_rps" "$held_p99" "$fresh_p50" "$fresh_max" "$held_rss"
}

"$BIN" --port $PORT 2>/dev/null &
pid=$!
wait_health $PORT
sleep 1
echo "idle resident memory: $(rss $pid)"
echo
echo "/api/health, wrk 4 threads x 32 keep-alive connections, 10 s; then the same while 1,000 idle"
echo "keep-alive and 100 slow-header connections are held open, with 50 fresh-connection requests"
printf "%-16s %10s %9s | %10s %9s %13s %11s %12s\n" "server" "req/s" "p99 ms" "held req/s" "p99 ms" "fresh p50 ms" "fresh max" "held RSS"
measure $PORT $pid brenvik
kill $pid; wait $pid 2>/dev/null || true

cat > "$WORK/fastapi_health.py" <<'PY'
from fastapi import FastAPI
app = FastAPI()
@app.get("/api/health")
def health():
    return {"status": "ok", "product": "Tavirel", "api_version": "0.1.0"}
PY
(cd "$WORK" && exec /usr/bin/python3 -m uvicorn fastapi_health:app --port $((PORT+1)) --log-level warning) &
upid=$!
wait_health $((PORT+1))
measure $((PORT+1)) $upid "FastAPI+uvicorn"
kill $upid; wait $upid 2>/dev/null || true

mkdir -p "$WORK/nginx"
cat > "$WORK/nginx/nginx.conf" <<CONF
worker_processes 4;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx; proxy_temp_path $WORK/nginx; fastcgi_temp_path $WORK/nginx;
  uwsgi_temp_path $WORK/nginx; scgi_temp_path $WORK/nginx;
  server {
    listen 127.0.0.1:$((PORT+2));
    location = /api/health {
      default_type application/json;
      return 200 '{"status":"ok","product":"Tavirel","api_version":"0.1.0"}';
    }
  }
}
CONF
nginx -c "$WORK/nginx/nginx.conf" -g "daemon off;" &
npid=$!
wait_health $((PORT+2))
measure $((PORT+2)) $npid "nginx (4 workers)"
kill $npid; wait $npid 2>/dev/null || true
