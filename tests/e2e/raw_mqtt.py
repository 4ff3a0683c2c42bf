#!/usr/bin/python3
# A bare MQTT client over a plain socket, for answers that client libraries hide and for a client
# that misbehaves on purpose. Prints one line per event, flushed.
#   answer: connects (--version 5 or 311) and publishes --payload on --topic at QoS 1 (packet id
#     1), then a probe at QoS 1 on a topic outside the namespace (packet id 2), and reads until the
#     probe's acknowledgement: acknowledgements are answered in the order of the publishes, so
#     what came for packet 1 before it is all packet 1 gets. Prints "PUBACK <id> <reason code>"
#     for every acknowledgement, "DISCONNECT <reason code>" for a disconnect of the server (and
#     then reads on until the end) and "CLOSED" when the connection ends.
#   stall: with a small receive buffer, connects, subscribes --topic at QoS 0, prints
#     "SUBACK <codes>" and then never reads again, until --timeout passes.
#   flood: publishes {"v":<i>} on --topic at QoS 1 without pause (at most 2,000 unacknowledged)
#     while another thread reads the acknowledgements, until the server ends the connection (and
#     half a second past its end, as a busy device that has not looked yet writes on) or
#     --timeout passes. Prints "ACKED <n>" (the publishes acknowledged, in order: 0 to n-1) and
#     "END eof" when the server ended the stream after its last answer, "END reset" when the
#     connection was reset under a read or a write, "END timeout" otherwise.
import argparse
import socket
import struct
import sys
import threading
import time

ap = argparse.ArgumentParser()
ap.add_argument("mode", choices=["answer", "stall", "flood"])
ap.add_argument("--port", type=int, required=True)
ap.add_argument("--version", choices=["5", "311"], default="311")
ap.add_argument("--user", required=True)
ap.add_argument("--id", required=True)
ap.add_argument("--topic", required=True)
ap.add_argument("--payload", default="")
ap.add_argument("--timeout", type=float, default=30)
a = ap.parse_args()
v5 = a.version == "5"


def out(*words):
    print(*words, flush=True)


def text(s):
    b = s.encode()
    return struct.pack(">H", len(b)) + b


def packet(kind, body):
    n, length = len(body), b""
    while True:
        byte, n = n % 128, n // 128
        length += bytes([byte | (0x80 if n else 0)])
        if not n:
            return bytes([kind]) + length + body


def props():
    return b"\x00" if v5 else b""


def read_exact(s, n):
    data = b""
    while len(data) < n:
        try:
            chunk = s.recv(n - len(data))
        except ConnectionResetError:
            return None
        if not chunk:
            return None
        data += chunk
    return data


def read_packet(s):
    head = read_exact(s, 1)
    if head is None:
        return None, None
    length, shift = 0, 0
    while True:
        b = read_exact(s, 1)
        if b is None:
            return None, None
        length |= (b[0] & 0x7F) << shift
        shift += 7
        if not b[0] & 0x80:
            break
    body = read_exact(s, length) if length else b""
    if body is None:
        return None, None
    return head[0], body


s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
if a.mode == "stall":
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.settimeout(a.timeout)
s.connect(("127.0.0.1", a.port))
s.sendall(packet(0x10, text("MQTT") + bytes([5 if v5 else 4, 0x82]) + struct.pack(">H", 60) +
                 props() + text(a.id) + text(a.user)))
kind, body = read_packet(s)
if kind != 0x20 or body[1] != 0:
    out("CONNACK", "-" if body is None else body[1])
    sys.exit(1)

if a.mode == "stall":
    s.sendall(packet(0x82, struct.pack(">H", 1) + props() + text(a.topic) + b"\x00"))
    kind, body = read_packet(s)
    while kind is not None and kind != 0x90:
        kind, body = read_packet(s)
    if kind is None:
        out("CLOSED")
        sys.exit(1)
    out("SUBACK", *list(body[3 if v5 else 2:]))
    time.sleep(a.timeout)
    sys.exit(0)

if a.mode == "flood":
    acked = [0]
    ended = threading.Event()
    how = ["timeout"]
    room = threading.Condition()

    def take(n):  # n bytes; None at the stream's end; a reset raises
        data = b""
        while len(data) < n:
            chunk = s.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def read_acks():
        while True:
            try:
                head = take(2)  # an acknowledgement's length fits in its one byte
                body = take(head[1]) if head is not None and head[1] else b""
            except (ConnectionResetError, BrokenPipeError):
                how[0] = "reset"
                break
            except socket.timeout:
                break
            if head is None or body is None:
                if how[0] != "reset":  # a write's reset stands
                    how[0] = "eof"
                break
            if head[0] & 0xF0 == 0x40:
                with room:
                    acked[0] += 1
                    room.notify()
        ended.set()
        with room:
            room.notify()

    reader = threading.Thread(target=read_acks)
    reader.start()
    end, i = time.time() + a.timeout, 0
    while time.time() < end:
        with room:
            while i - acked[0] >= 2000 and not ended.is_set():
                room.wait(0.1)
        if ended.is_set() and end > time.time() + 0.5:
            end = time.time() + 0.5  # writes on for a moment past the end, as a busy device does
        try:
            s.sendall(packet(0x32, text(a.topic) + struct.pack(">H", i % 65535 + 1) + props() +
                             ('{"v":%d}' % i).encode()))
        except (ConnectionResetError, BrokenPipeError):
            how[0] = "reset"
            break
        except socket.timeout:
            break
        i += 1
    reader.join()
    out("ACKED", acked[0])
    out("END", how[0])
    sys.exit(0)

for pid, topic, payload in ((1, a.topic, a.payload), (2, "probe/" + a.id, "probe")):
    s.sendall(packet(0x32, text(topic) + struct.pack(">H", pid) + props() + payload.encode()))
disconnected = False
while True:
    kind, body = read_packet(s)
    if kind is None:
        out("CLOSED")
        break
    if kind & 0xF0 == 0x40:
        pid = struct.unpack(">H", body[:2])[0]
        out("PUBACK", pid, body[2] if len(body) > 2 else 0)
        if pid == 2 and not disconnected:
            break
    elif kind & 0xF0 == 0xE0:
        out("DISCONNECT", body[0] if body else 0)
        disconnected = True
s.close()
