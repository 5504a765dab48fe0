#!/usr/bin/env python3
"""Holds connections open against a server: IDLE keep-alive connections that made one health
request and now wait, and SLOW connections that send their headers a line a second. A connection
the server closes is opened again, so the counts hold for as long as this runs. Prints "ready"
once every connection has been opened, then the open counts every few seconds on stderr."""
import asyncio
import resource
import sys

HOST = "127.0.0.1"
REQUEST = b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


async def idle(port, opened, state):
    while True:
        try:
            reader, writer = await asyncio.open_connection(HOST, port)
            writer.write(REQUEST)
            await writer.drain()
            head = await reader.readuntil(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
            await reader.readexactly(length)
            opened.set()
            state["idle"] += 1
            try:
                await reader.read(1)  # returns when the server closes
            finally:
                state["idle"] -= 1
                writer.close()
        except (OSError, asyncio.IncompleteReadError):
            await asyncio.sleep(0.05)


async def slow(port, opened, state):
    while True:
        try:
            reader, writer = await asyncio.open_connection(HOST, port)
            writer.write(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            await writer.drain()
            opened.set()
            state["slow"] += 1
            try:
                while True:
                    await asyncio.sleep(1)
                    writer.write(b"X-Slow: 1\r\n")
                    await writer.drain()
                    if reader.at_eof():
                        break
            finally:
                state["slow"] -= 1
                writer.close()
        except OSError:
            await asyncio.sleep(0.05)


async def main(port, idle_count, slow_count):
    state = {"idle": 0, "slow": 0}
    events = [asyncio.Event() for _ in range(idle_count + slow_count)]
    tasks = [asyncio.create_task(idle(port, e, state)) for e in events[:idle_count]]
    tasks += [asyncio.create_task(slow(port, e, state)) for e in events[idle_count:]]
    for e in events:
        await e.wait()
    print("ready", flush=True)
    while True:
        await asyncio.sleep(5)
        print(f"open: {state['idle']} idle, {state['slow']} slow", file=sys.stderr, flush=True)


if __name__ == "__main__":
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    asyncio.run(main(int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])))
