#!/usr/bin/python3
# Opens --count MQTT 3.1.1 connections over TLS (client certificate --cert/--key, user --user,
# client ids --id-0, --id-1, ...) on --threads threads and leaves them idle. Prints, flushed,
# "CONNACK <rc> <n>" for each CONNACK code seen (n connections answered with it), "CUT <n>" for
# connections ended without a CONNACK, then "HOLDING". On SIGUSR1 it closes every connection,
# prints "CLOSED" and exits 0.
import argparse
import collections
import resource
import socket
import signal
import ssl
import struct
import threading

ap = argparse.ArgumentParser()
ap.add_argument("--port", type=int, required=True)
ap.add_argument("--cert", required=True)
ap.add_argument("--key", required=True)
ap.add_argument("--user", required=True)
ap.add_argument("--id", required=True)
ap.add_argument("--count", type=int, required=True)
ap.add_argument("--threads", type=int, default=8)
a = ap.parse_args()

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.load_cert_chain(a.cert, a.key)


def s(text):
    b = text.encode()
    return struct.pack(">H", len(b)) + b


def connect_packet(client_id):
    body = s("MQTT") + bytes([4, 0x82]) + struct.pack(">H", 60) + s(client_id) + s(a.user)
    n, vbi = len(body), b""
    while True:
        byte, n = n % 128, n // 128
        vbi += bytes([byte | (0x80 if n else 0)])
        if not n:
            break
    return b"\x10" + vbi + body


def read_exact(sock, n):
    got = b""
    while len(got) < n:
        part = sock.recv(n - len(got))
        if not part:
            return None
        got += part
    return got


lock = threading.Lock()
held = []
codes = collections.Counter()


def open_some(first, step):
    for i in range(first, a.count, step):
        sock = None
        try:
            sock = ctx.wrap_socket(socket.create_connection(("127.0.0.1", a.port), timeout=60))
            sock.sendall(connect_packet("%s-%d" % (a.id, i)))
            ack = read_exact(sock, 4)
        except (OSError, ssl.SSLError):
            ack = None
        with lock:
            if ack is None or ack[0] != 0x20:
                codes["CUT"] += 1
            else:
                codes[ack[3]] += 1
            if ack is not None and ack[0] == 0x20 and ack[3] == 0:
                held.append(sock)
                sock = None
        if sock is not None:
            sock.close()


signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
threads = [threading.Thread(target=open_some, args=(t, a.threads)) for t in range(a.threads)]
for t in threads:
    t.start()
for t in threads:
    t.join()
for code, n in sorted(codes.items(), key=lambda kv: str(kv[0])):
    if code == "CUT":
        print("CUT", n, flush=True)
    else:
        print("CONNACK", code, n, flush=True)
print("HOLDING", flush=True)
signal.sigwait({signal.SIGUSR1})
for sock in held:
    sock.close()
print("CLOSED", flush=True)
