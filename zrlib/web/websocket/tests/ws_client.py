#!/usr/bin/python3
"""Loopback WebSocket client of the server transport tests.

Connects to argv[1], sends each size of argv[2:] as one binary message (a byte pattern; a size
written "tN" as a text message of N ASCII characters), expects its bytes back unchanged (in one
message or several: the echo behind a stream path keeps no message bounds), and prints "ok" (or
what went wrong) and exits 0 only when all came back. A wss URL is connected without verifying the
server's certificate (the tests' servers use the default one).
"""
import asyncio
import ssl
import sys

import websockets


def pattern(n):
    return bytes((i * 131 + i // 251) & 0xFF for i in range(n))


async def main():
    # No time limit of its own for the handshake: a server that neither answers nor closes shows.
    context = None
    if sys.argv[1].startswith("wss:"):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    async with websockets.connect(sys.argv[1], max_size=None, ping_interval=None, close_timeout=1,
                                  open_timeout=None, ssl=context) as ws:
        for word in sys.argv[2:]:
            text = word.startswith("t")
            size = int(word[1:] if text else word)
            data = bytes(65 + i % 26 for i in range(size)) if text else pattern(size)
            await ws.send(data.decode() if text else data)
            back = b""
            while len(back) < size:
                back += await asyncio.wait_for(ws.recv(), 20)
            if back != data:
                print("message of", size, "bytes came back as", len(back), "bytes")
                sys.exit(1)
    print("ok")


asyncio.run(main())
