"""A TCP proxy on 127.0.0.1 that plays a link with latency.

Every piece of data it reads is held for --delay-ms before it goes on, in
each direction and in order, so a round trip through it costs twice the
delay; the bandwidth is not limited. Listens on a free port, prints one JSON
line {"port": N}, and forwards each connection to 127.0.0.1:--target-port.
With --log FILE it notes when each side of each connection ended, and how.
The process ends on SIGTERM or when its standard input closes.
"""

import argparse
import asyncio
import json
import os
import signal
import socket
import sys


async def pump(reader, writer, delay, note):
    """Copies reader to writer, each piece `delay` seconds after it came in;
    `note` hears how the stream ended."""
    loop = asyncio.get_running_loop()
    pieces = asyncio.Queue()

    async def receive():
        # A connection reset ends the stream like its end does.
        try:
            while data := await reader.read(65536):
                await pieces.put((loop.time() + delay, data))
            note("ended")
        except (ConnectionError, OSError) as error:
            note("failed: %r" % error)
        await pieces.put((loop.time() + delay, b""))

    async def send():
        while True:
            due, data = await pieces.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                try:
                    if writer.can_write_eof() and not writer.is_closing():
                        writer.write_eof()
                except OSError:
                    pass  # the other side has gone already
                return
            writer.write(data)
            await writer.drain()

    receiving = asyncio.create_task(receive())
    try:
        await send()
    finally:
        receiving.cancel()
        await asyncio.gather(receiving, return_exceptions=True)


async def serve(arguments):
    loop = asyncio.get_running_loop()
    delay = arguments.delay_ms / 1000.0
    log = open(arguments.log, "a", buffering=1) if arguments.log else None
    connections = 0

    async def forward(client_reader, client_writer):
        nonlocal connections
        connections += 1
        number = connections
        opened = loop.time()

        def noter(side):
            def note(what):
                if log:
                    log.write("connection %d, %.3f s: %s %s\n" % (number, loop.time() - opened, side, what))

            return note

        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", arguments.target_port)
        except OSError as error:
            noter("connection to the server")("failed: %r" % error)
            client_writer.close()
            return
        # Small pieces go out at once: the delay is the link's, not Nagle's.
        for writer in (client_writer, server_writer):
            writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            await asyncio.gather(
                pump(client_reader, server_writer, delay, noter("client's stream")),
                pump(server_reader, client_writer, delay, noter("server's stream")),
            )
        except (ConnectionError, OSError) as error:
            noter("forwarding")("failed: %r" % error)
        finally:
            for writer in (client_writer, server_writer):
                writer.close()

    proxy = await asyncio.start_server(forward, "127.0.0.1", 0)
    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)

    def on_input():
        if not os.read(sys.stdin.fileno(), 4096):
            loop.remove_reader(sys.stdin.fileno())
            stop.set()

    loop.add_reader(sys.stdin.fileno(), on_input)
    print(json.dumps({"port": proxy.sockets[0].getsockname()[1]}), flush=True)
    await stop.wait()
    proxy.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--target-port", type=int, required=True)
    parser.add_argument("--delay-ms", type=float, default=15.0)
    parser.add_argument("--log")
    asyncio.run(serve(parser.parse_args()))


if __name__ == "__main__":
    main()
