#!/usr/bin/python3
"""The resident set of a running nerrad before and after clients that cost it memory.

  rss.py http PID API_PORT N         N HTTPS connections to /healthz from 8 threads, each opened
                                     and closed; the resident set two seconds later.
  rss.py connect PID MQTT_LOCAL_PORT N
                                     N connections each sending 3 MiB of a 4 MiB CONNECT and
                                     holding it; the resident set while they are held.

Prints one line of figures in KiB. Loopback only; every loop is bounded by N.
"""
import socket
import ssl
import sys
import threading
import time


def rss(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return -1


def vbi(n):
    out = bytearray()
    while True:
        b = n % 128
        n //= 128
        if n:
            b |= 0x80
        out.append(b)
        if not n:
            return bytes(out)


def http(pid, port, n):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE

    def run(k):
        for _ in range(k):
            s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)))
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
            s.recv(65536)
            s.close()

    before = rss(pid)
    threads = [threading.Thread(target=run, args=(n // 8,)) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    time.sleep(2)
    print("http connections=%d rss_before_kib=%d rss_after_kib=%d" % (n, before, rss(pid)))


def connect(pid, port, n):
    size, send = 4 << 20, 3 << 20
    # An MQTT 5 CONNECT whose property block is one long run: valid as far as it is sent.
    head = b"\x10" + vbi(size) + b"\x00\x04MQTT\x05\x02\x02\x58" + vbi(size - 20)
    before = rss(pid)
    conns = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        try:
            s.sendall(head + b"\x26" * (send - len(head)))
        except OSError:
            pass  # cut by the node
        conns.append(s)
    time.sleep(3)
    print("partial-connect connections=%d rss_before_kib=%d rss_held_kib=%d" %
          (n, before, rss(pid)))
    for s in conns:
        s.close()


if __name__ == "__main__":
    {"http": http, "connect": connect}[sys.argv[1]](int(sys.argv[2]), int(sys.argv[3]),
                                                   int(sys.argv[4]))
