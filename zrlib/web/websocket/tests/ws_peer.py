#!/usr/bin/python3
"""Loopback WebSocket peer of the WebSocket transport tests.

Listens on 127.0.0.1:<argv[1]> and appends each connection's request path to argv[2]; with a
certificate and key file (argv[3], argv[4]) it speaks TLS.
  /echo...   every message back as it came
  /greet     "hello" at once (it follows the 101 without waiting), then echo
  /ping      pings the client, then sends "pong-ok" once the pong came back
  /refuse    answers the handshake with 200 instead of 101
"""
import asyncio
import http
import ssl
import sys

import websockets

LOG = open(sys.argv[2], "a", buffering=1)


async def refuse(path, headers):
    if path.startswith("/refuse"):
        return http.HTTPStatus.OK, [("Content-Length", "0")], b""
    return None


async def handler(ws, path):
    LOG.write(path + "\n")
    if path.startswith("/greet"):
        await ws.send(b"hello")
    if path.startswith("/ping"):
        waiter = await ws.ping(b"are you there")
        await asyncio.wait_for(waiter, 10)
        await ws.send(b"pong-ok")
    async for message in ws:
        await ws.send(message)


async def main():
    context = None
    if len(sys.argv) > 4:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[3], sys.argv[4])
    async with websockets.serve(handler, "127.0.0.1", int(sys.argv[1]), process_request=refuse,
                                max_size=None, ping_interval=None, ssl=context):
        await asyncio.Future()


asyncio.run(main())
