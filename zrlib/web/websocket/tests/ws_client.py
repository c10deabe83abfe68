#!/usr/bin/python3
"""Loopback WebSocket client of the server transport tests.

Connects to argv[1], sends each size of argv[2:] as one binary message (a byte pattern), expects
its bytes back unchanged (in one message or several: the echo behind a stream path keeps no
message bounds), and prints "ok" (or what went wrong) and exits 0 only when all came back.
"""
import asyncio
import sys

import websockets


def pattern(n):
    return bytes((i * 131 + i // 251) & 0xFF for i in range(n))


async def main():
    # No time limit of its own for the handshake: a server that neither answers nor closes shows.
    async with websockets.connect(sys.argv[1], max_size=None, ping_interval=None, close_timeout=1,
                                  open_timeout=None) as ws:
        for size in map(int, sys.argv[2:]):
            data = pattern(size)
            await ws.send(data)
            back = b""
            while len(back) < size:
                back += await asyncio.wait_for(ws.recv(), 20)
            if back != data:
                print("message of", size, "bytes came back as", len(back), "bytes")
                sys.exit(1)
    print("ok")


asyncio.run(main())
