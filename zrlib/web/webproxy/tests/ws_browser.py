# A WebSocket browser for the proxy tests: connects to the URL (argv[1]), sends a text and a binary
# message and checks the session's echoes, writes "ok", then waits for the server to close the
# connection and writes "closed" (to the file argv[2], line by line).
import asyncio
import sys

import websockets


def note(text):
    with open(sys.argv[2], "a") as out:
        out.write(text + "\n")


async def main(url):
    async with websockets.connect(url, max_size=None, ping_interval=None) as ws:
        await ws.send("hello")
        echo = await asyncio.wait_for(ws.recv(), 20)
        assert echo == b"echo:hello", echo
        big = bytes(range(256)) * 4096
        await ws.send(big)
        echo = await asyncio.wait_for(ws.recv(), 20)
        assert echo == b"echo:" + big, len(echo)
        note("ok")
        try:
            await asyncio.wait_for(ws.recv(), 20)
        except websockets.ConnectionClosed:
            note("closed")


open(sys.argv[2], "w").close()
asyncio.run(main(sys.argv[1]))
