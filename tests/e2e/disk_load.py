#!/usr/bin/python3
# Local services publishing QoS 1 metrics without pause, for the full-disk tests: --mqtt clients
# on the local MQTT listener (a window of --window publishes in flight each, at most --rate a
# second, MQTT 5 or 3.1.1 by turns) and --http clients posting to the local API's /publish. Every record is published once,
# never again: record i of publisher P in run R is {"v":i,"by":"P","run":R,"pad":...} on P's own
# topic. It prints "READY" once every MQTT client is connected, then "ACK <R> <P> <i>" for every
# record the node acknowledged as stored (PUBACK 0 / HTTP 200 with its "offset") and
# "NO <P> <code>" for every refusal (an HTTP 429 only slows the client down), flushed, until the file --stop names exists or --timeout
# seconds passed; it then prints "DONE". A refused MQTT 3.1.1 client is disconnected by the node
# and connects again.
import argparse
import http.client
import json
import os
import socket
import struct
import sys
import threading
import time

ap = argparse.ArgumentParser()
ap.add_argument("--mqtt-port", type=int, required=True)
ap.add_argument("--http", default="")  # host:port of the local API
ap.add_argument("--mqtt", type=int, default=16)
ap.add_argument("--http-clients", type=int, default=0)
ap.add_argument("--window", type=int, default=8)
ap.add_argument("--rate", type=float, default=150)  # records a second per MQTT client, at most
ap.add_argument("--topic", required=True)  # prefix; the publisher's name follows
ap.add_argument("--pad", type=int, default=50)
ap.add_argument("--stop", required=True)
ap.add_argument("--run", type=int, default=1)
ap.add_argument("--timeout", type=float, default=120)
a = ap.parse_args()

out_lock = threading.Lock()
end = time.time() + a.timeout
pad = "p" * a.pad


def out(*words):
    with out_lock:
        sys.stdout.write(" ".join(str(w) for w in words) + "\n")
        sys.stdout.flush()


def stopping():
    return time.time() > end or os.path.exists(a.stop)


def varint(n):
    b = bytearray()
    while True:
        d = n % 128
        n //= 128
        b.append(d | (0x80 if n else 0))
        if not n:
            return bytes(b)


def text(s):
    e = s.encode()
    return struct.pack(">H", len(e)) + e


def packet(kind, body):
    return bytes([kind]) + varint(len(body)) + body


class Conn:
    def __init__(self, sock):
        self.s = sock
        self.buf = b""

    def packet(self):
        """The next packet (kind, body), None when closed; raises socket.timeout."""
        while True:
            if len(self.buf) >= 2:
                n, shift, i = 0, 0, 1
                while i < len(self.buf):
                    b = self.buf[i]
                    n |= (b & 0x7F) << shift
                    shift += 7
                    i += 1
                    if not b & 0x80:
                        break
                else:
                    i = None
                if i is not None and len(self.buf) >= i + n:
                    kind, body = self.buf[0], self.buf[i:i + n]
                    self.buf = self.buf[i + n:]
                    return kind, body
            chunk = self.s.recv(65536)
            if not chunk:
                return None
            self.buf += chunk


def payload(name, i):
    return json.dumps({"v": i, "by": name, "run": a.run, "pad": pad})


def mqtt_client(k, ready):
    name = "disk%d" % k
    v5 = k % 4 != 3
    topic = "%s/%s" % (a.topic, name)
    seq = 0
    first = True
    while not stopping():
        try:
            s = socket.create_connection(("127.0.0.1", a.mqtt_port), timeout=10)
        except OSError:
            time.sleep(0.05)
            continue
        s.settimeout(0.05)
        c = Conn(s)
        props = b"\x00" if v5 else b""
        try:
            s.sendall(packet(0x10, text("MQTT") + bytes([5 if v5 else 4, 0x82]) +
                             struct.pack(">H", 60) + props + text(name) + text(name)))
            p = c.packet()
            while p is None or p[0] != 0x20:
                if p is None:
                    raise EOFError
                p = c.packet()
            if p[1][1] != 0:
                out("NO", name, "connack", p[1][1])
                s.close()
                time.sleep(0.1)
                continue
            if first:
                first = False
                ready.release()
            inflight = {}  # packet id -> record index
            pid = 0
            t0, sent = time.time(), 0
            while not stopping():
                allowed = int((time.time() - t0) * a.rate) - sent
                while len(inflight) < a.window and allowed > 0:
                    allowed -= 1
                    sent += 1
                    pid = pid % 65535 + 1
                    inflight[pid] = seq
                    s.sendall(packet(0x32, text(topic) + struct.pack(">H", pid) + props +
                                     payload(name, seq).encode()))
                    seq += 1
                try:
                    p = c.packet()
                except socket.timeout:
                    continue
                if p is None:
                    break
                kind, body = p
                if kind & 0xF0 != 0x40:
                    continue
                ack = struct.unpack(">H", body[:2])[0]
                rc = body[2] if len(body) > 2 else 0
                i = inflight.pop(ack, None)
                if i is None:
                    continue
                if rc == 0:
                    out("ACK", a.run, name, i)
                else:
                    out("NO", name, rc)
                    time.sleep(0.005)
        except (OSError, EOFError):
            pass
        try:
            s.close()
        except OSError:
            pass


def http_client(k):
    name = "web%d" % k
    host, port = a.http.rsplit(":", 1)
    topic = "%s/%s" % (a.topic, name)
    seq = 0
    conn = None
    while not stopping():
        body = json.dumps({"topic": topic, "payload": json.loads(payload(name, seq))})
        i = seq
        seq += 1
        try:
            if conn is None:
                conn = http.client.HTTPConnection(host, int(port), timeout=30)
            conn.request("POST", "/publish", body, {"X-Nerra-Service": name,
                                                     "Content-Type": "application/json"})
            r = conn.getresponse()
            data = r.read()
            if r.status == 200 and "offset" in json.loads(data):
                out("ACK", a.run, name, i)
            elif r.status == 429:  # the service's rate: not a refusal of the store
                time.sleep(0.05)
            else:
                out("NO", name, r.status)
                time.sleep(0.01)
        except (OSError, http.client.HTTPException, ValueError):
            conn = None
            time.sleep(0.05)


ready = threading.Semaphore(0)
threads = [threading.Thread(target=mqtt_client, args=(k, ready), daemon=True)
           for k in range(a.mqtt)]
for t in threads:
    t.start()
for _ in range(a.mqtt):
    if not ready.acquire(timeout=max(0.1, end - time.time())):
        break
out("READY")
web = [threading.Thread(target=http_client, args=(k,), daemon=True)
       for k in range(a.http_clients)]
for t in web:
    t.start()
for t in threads + web:
    t.join(max(0.1, end - time.time() + 5))
out("DONE")
