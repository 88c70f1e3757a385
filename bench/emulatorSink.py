"""The emulator's own limit: a client that starts its scan and discards
what it sends, as fast as it comes.

usage: emulatorSink.py HOST PORT SECONDS

Prints the lines received after the first half second and the seconds they
took.
"""
import socket
import sys
import time

host, port, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
sink = socket.create_connection((host, port), timeout=10)
sink.sendall(b"SCAN 1\n")
buffer = bytearray(1 << 22)
view = memoryview(buffer)
start = time.monotonic()
counted, lines = None, 0
while True:
    now = time.monotonic()
    if counted is None and now - start >= 0.5:
        counted, lines = now, 0
    if counted is not None and now - counted >= seconds:
        break
    got = sink.recv_into(buffer)
    if not got:
        break
    lines += view[:got].tobytes().count(b"\n")
sink.close()
print(lines, time.monotonic() - counted)
