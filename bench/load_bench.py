#!/usr/bin/python3
"""The release server under a new user's batch and its bursts.

1. 200 script jobs started at once while their provider never answers (16 run, the rest wait):
   health and status polls, p50 / p99 / worst.
2. 64 bodies of 16 MiB of small keys sent at once: the health latency meanwhile, and how long
   the bodies took.
3. Memory: idle, after 30 s of GET /api/jobs over 2,000 jobs (and 10 s of quiet), after 30 s of
   GET /api/projects over 200 projects; the peak of one list of eight 15 MiB scripts beside the
   answer's size.
4. SIGTERM with 200 starts waiting: time to exit, and the starts answered.

Usage: bench/load_bench.py build/bin/brenvik   (needs wrk)
"""
import http.client
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

BIN = sys.argv[1] if len(sys.argv) > 1 else "build/bin/brenvik"
PORT = 18745


def silent_provider():
    """A loopback listener that takes connections and never answers."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1024)
    held = []

    def accept():
        while True:
            try:
                held.append(server.accept()[0])
            except OSError:
                return

    threading.Thread(target=accept, daemon=True).start()
    return server, server.getsockname()[1]


def request(method, path, body=None, timeout=600):
    c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=timeout)
    headers = {"Content-Type": "application/json"} if body is not None else {}
    c.request(method, path, body=body, headers=headers)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data


def rss_mb(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def latencies(paths, seconds):
    """Polls the paths in turn on one keep-alive connection for `seconds`; milliseconds each."""
    c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
    out = []
    end = time.time() + seconds
    i = 0
    while time.time() < end:
        start = time.perf_counter()
        c.request("GET", paths[i % len(paths)])
        r = c.getresponse()
        r.read()
        out.append((time.perf_counter() - start) * 1000)
        i += 1
        time.sleep(0.01)
    c.close()
    return out


def summary(values):
    values = sorted(values)
    p99 = values[min(len(values) - 1, int(len(values) * 0.99))]
    return f"p50 {statistics.median(values):.2f} ms, p99 {p99:.2f} ms, worst {values[-1]:.2f} ms ({len(values)} requests)"


def start_server(work, env_extra):
    env = dict(os.environ, TAVIREL_PLATFORM="macos", TAVIREL_PROJECT_ROOT=work, TAVIREL_DATA_DIR=work + "/data",
               TAVIREL_RUNTIME_DIR=work + "/runtime", **env_extra)
    proc = subprocess.Popen([BIN, "--port", str(PORT)], env=env, stderr=subprocess.DEVNULL)
    while True:
        try:
            if request("GET", "/api/health", timeout=1)[0] == 200:
                return proc
        except OSError:
            time.sleep(0.02)


def wrk(path, seconds):
    out = subprocess.run(["wrk", "-t4", "-c32", f"-d{seconds}s", f"http://127.0.0.1:{PORT}{path}"],
                         capture_output=True, text=True).stdout
    for line in out.splitlines():
        if "Requests/sec" in line:
            return float(line.split()[1])
    return 0.0


def main():
    work = tempfile.mkdtemp()
    provider, provider_port = silent_provider()
    proc = start_server(work, {"TAVIREL_REWRITE_PROVIDER": "deepseek", "TAVIREL_DEEPSEEK_API_KEY": "sk-bench-key",
                               "TAVIREL_DEEPSEEK_BASE_URL": f"http://127.0.0.1:{provider_port}",
                               "TAVIREL_DEEPSEEK_TIMEOUT_SECONDS": "600"})
    try:
        print(f"idle: {rss_mb(proc.pid):.1f} MB")

        # 1. 200 running or waiting jobs.
        ids = [json.loads(request("POST", "/api/jobs", json.dumps({"script_text": f"原稿 {i}"}))[1])["job_id"]
               for i in range(200)]
        answers = []
        starts = [threading.Thread(target=lambda i=i: answers.append(
            request("POST", f"/api/jobs/{i}/start", json.dumps({"dry_run": False}))[0])) for i in ids]
        for t in starts:
            t.start()
        time.sleep(3)
        polls = latencies(["/api/health"] + [f"/api/jobs/{i}/status" for i in ids[:20]], 10)
        print(f"200 jobs running or waiting, health and status polls: {summary(polls)}")

        # 2. 64 worst-case bodies at once.
        members, size, limit = [], 2, (16 << 20) - 16
        for i in range(2_000_000):
            member = f'"k{i}":{i}'
            if size + len(member) + 1 > limit:
                break
            members.append(member)
            size += len(member) + 1
        body = ("{" + ",".join(members) + "}").encode()
        done = []
        senders = [threading.Thread(target=lambda: done.append(request("POST", "/api/jobs", body)[0])) for _ in range(64)]
        began = time.perf_counter()
        for t in senders:
            t.start()
        during = latencies(["/api/health"], 3)
        for t in senders:
            t.join()
        print(f"64 bodies of {len(body) / 2**20:.1f} MiB of small keys: all answered in "
              f"{time.perf_counter() - began:.1f} s (status {sorted(set(done))}); health meanwhile: {summary(during)}")

        # 4. A prompt stop with the starts waiting.
        stop = time.perf_counter()
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=30)
        exited = time.perf_counter() - stop
        for t in starts:
            t.join(timeout=10)
        print(f"SIGTERM with 200 starts waiting: exited in {exited:.2f} s, {len(answers)} starts answered "
              f"(statuses {sorted(set(answers))})")
    finally:
        if proc.poll() is None:
            proc.kill()
        provider.close()
        shutil.rmtree(work, ignore_errors=True)

    # 3. Memory after bursts, on a fresh server.
    work = tempfile.mkdtemp()
    proc = start_server(work, {})
    try:
        for i in range(2000):
            request("POST", "/api/jobs", json.dumps({"script_text": f"一段用来测试列表的脚本 {i}", "rewrite_enabled": False}))
        for i in range(200):
            request("POST", "/api/projects", json.dumps({"name": f"项目 {i}"}))
        base = rss_mb(proc.pid)
        rate = wrk("/api/jobs", 30)
        peak = rss_mb(proc.pid)
        time.sleep(10)
        print(f"GET /api/jobs over 2,000 jobs for 30 s ({rate:.0f}/s): {base:.1f} MB before, {peak:.1f} MB at the "
              f"end, {rss_mb(proc.pid):.1f} MB 10 s later")
        base = rss_mb(proc.pid)
        rate = wrk("/api/projects", 30)
        peak = rss_mb(proc.pid)
        time.sleep(10)
        print(f"GET /api/projects over 200 projects for 30 s ({rate:.0f}/s): {base:.1f} MB before, {peak:.1f} MB "
              f"at the end, {rss_mb(proc.pid):.1f} MB 10 s later")
    finally:
        proc.kill()
        proc.wait()
        shutil.rmtree(work, ignore_errors=True)

    work = tempfile.mkdtemp()
    proc = start_server(work, {})
    try:
        script = "很长的脚本。" * (15 * 2**20 // 18)
        for _ in range(8):
            status, _ = request("POST", "/api/jobs", json.dumps({"script_text": script, "rewrite_enabled": False},
                                                             ensure_ascii=False).encode())
            assert status == 201, status
        time.sleep(11)  # the trimmer gives the creation's memory back
        before = rss_mb(proc.pid)
        with open(f"/proc/{proc.pid}/clear_refs", "w") as f:
            f.write("5")  # the peak starts again from here
        _, answer = request("GET", "/api/jobs")
        peak = rss_mb(proc.pid, "VmHWM")
        print(f"one list of eight 15 MiB scripts: answer {len(answer) / 2**20:.0f} MiB, peak memory "
              f"{peak - before:.0f} MiB above the {before:.0f} MiB before ({(peak - before) / (len(answer) / 2**20):.2f}x)")
    finally:
        proc.kill()
        proc.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
