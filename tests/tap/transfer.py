#!/usr/bin/env python3
"""A TCP transfer both ways over one connection, checked byte for byte.

    transfer.py serve ADDRESS PORT   accept one connection, take what the client sends,
                                     answer with its SHA-256 and then as many bytes back
    transfer.py send ADDRESS PORT N  connect, send N bytes, read the answer and check it

The client prints one line, "sent N bytes, got N bytes back, digests match", and exits 0
only when both directions arrived whole.
"""
import hashlib
import socket
import sys
import time

TIMEOUT_SECONDS = 20


def pattern(n, seed):
    return bytes((i * 31 + seed) % 251 for i in range(n))


def read_exactly(sock, n):
    chunks = []
    while n > 0:
        chunk = sock.recv(min(n, 65536))
        if not chunk:
            raise SystemExit("connection closed early")
        chunks.append(chunk)
        n -= len(chunk)
    return b"".join(chunks)


def serve(address, port):
    with socket.create_server((address, port)) as server:
        server.settimeout(TIMEOUT_SECONDS)
        conn, _ = server.accept()
        with conn:
            conn.settimeout(TIMEOUT_SECONDS)
            n = int.from_bytes(read_exactly(conn, 8), "big")
            data = read_exactly(conn, n)
            conn.sendall(hashlib.sha256(data).digest() + pattern(n, 7))


def send(address, port, n):
    data = pattern(n, 3)
    deadline = time.monotonic() + TIMEOUT_SECONDS
    while True:  # the server may not listen yet
        try:
            conn = socket.create_connection((address, port), timeout=TIMEOUT_SECONDS)
            break
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)
    with conn:
        conn.sendall(n.to_bytes(8, "big") + data)
        digest = read_exactly(conn, 32)
        back = read_exactly(conn, n)
    if digest != hashlib.sha256(data).digest():
        raise SystemExit("the server got other bytes than were sent")
    if back != pattern(n, 7):
        raise SystemExit("the bytes sent back arrived changed")
    print(f"sent {n} bytes, got {n} bytes back, digests match")


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(sys.argv[2], int(sys.argv[3]))
    else:
        send(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
