#!/usr/bin/env python3
"""What another account of the computer tries against a tracker, run as that account.

    attacker.py requests FILE   each request of the JSON list in FILE ({"family": 4 or 6, "port",
                                "raw": the bytes to send}) on its own connection; prints a JSON
                                list of the answers as text
    attacker.py idle PORT N     opens N connections (over both loopback families in turn) that
                                send nothing, prints "ready <opened>", and holds them until killed
    attacker.py gone PORT RAW   connects, sends RAW, closes at once, prints "sent"
    attacker.py reset FILE      each request of the JSON list in FILE as for "requests", but
                                resets its connection (SO_LINGER 0) right after sending; prints
                                "sent <count>"
    attacker.py flood PORT N BYTES
                                opens N connections (over both loopback families in turn), sends
                                BYTES of headers that never end on each, prints "ready <opened>",
                                and holds them until killed
    attacker.py squat PORT FAMILY LOG
                                listens on the loopback address of FAMILY at PORT, prints
                                "ready", and appends whatever any client sends to LOG
"""
import json
import resource
import socket
import struct
import sys
import threading
import time


def address(family, port):
    if family == 6:
        return socket.AF_INET6, ("::1", port)
    return socket.AF_INET, ("127.0.0.1", port)


def connect(family, port, timeout=30):
    af, addr = address(family, port)
    s = socket.socket(af, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect(addr)
    return s


def requests(path):
    with open(path) as f:
        items = json.load(f)
    answers = []
    for item in items:
        try:
            s = connect(item["family"], item["port"])
            s.sendall(item["raw"].encode("latin-1"))
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            s.close()
            answers.append(data.decode("latin-1"))
        except OSError as e:
            answers.append("error: %s" % e)
    print(json.dumps(answers))


def idle(port, n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, n + 64) if hard != resource.RLIM_INFINITY else n + 64
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    held = []
    for i in range(n):
        try:
            held.append(connect(4 if i % 2 == 0 else 6, port, timeout=10))
        except OSError:
            try:
                held.append(connect(4, port, timeout=10))
            except OSError:
                break
    print("ready %d" % len(held), flush=True)
    while True:
        time.sleep(60)


def reset(path):
    with open(path) as f:
        items = json.load(f)
    sent = 0
    for item in items:
        s = connect(item["family"], item["port"])
        s.sendall(item["raw"].encode("latin-1"))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        sent += 1
    print("sent %d" % sent, flush=True)


def raise_open_files(n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, n + 64) if hard != resource.RLIM_INFINITY else n + 64
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))


def flood(port, n, size):
    raise_open_files(n)
    head = b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Fill: " % port
    fill = head + b"a" * max(0, size - len(head))
    held = []
    for i in range(n):
        try:
            s = connect(4 if i % 2 == 0 else 6, port, timeout=10)
        except OSError:
            try:
                s = connect(4, port, timeout=10)
            except OSError:
                break
        s.setblocking(False)
        try:
            s.send(fill)
        except OSError:
            pass  # refused at once, or the server's buffer is full: it is still held
        held.append(s)
    print("ready %d" % len(held), flush=True)
    while True:
        time.sleep(60)


def gone(port, raw):
    s = connect(4, port)
    s.sendall(raw.encode("latin-1"))
    s.close()
    print("sent", flush=True)


def squat(port, family, log):
    af, addr = address(family, port)
    s = socket.socket(af, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if af == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    s.bind(addr)
    s.listen(16)
    print("ready", flush=True)

    def serve(c):
        c.settimeout(10)
        try:
            while True:
                data = c.recv(65536)
                if not data:
                    break
                with open(log, "ab") as f:
                    f.write(data)
        except OSError:
            pass
        c.close()

    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()


def main():
    cmd = sys.argv[1]
    if cmd == "requests":
        requests(sys.argv[2])
    elif cmd == "idle":
        idle(int(sys.argv[2]), int(sys.argv[3]))
    elif cmd == "reset":
        reset(sys.argv[2])
    elif cmd == "flood":
        flood(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
    elif cmd == "gone":
        gone(int(sys.argv[2]), sys.argv[3])
    elif cmd == "squat":
        squat(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
