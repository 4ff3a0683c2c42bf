#!/usr/bin/python3
# An MQTT 3.1 client over a raw WebSocket on TLS, as a browser library speaks it: the upgrade
# offers the subprotocols given (MQTT.js offers only "mqttv3.1" for protocol version 3), then a
# CONNECT "MQIsdp" level 3, a QoS 1 subscription and a QoS 1 publish to the same topic. Prints
# one line per step, flushed:
#   status=<upgrade status line>  proto=<Sec-WebSocket-Protocol answered, "" when none>
#   CONNACK <rc>  SUBACK <granted>  PUBACK <id>  MSG <topic> <payload>
# Any failure prints "ERROR <what>" and exits 1.
import argparse
import base64
import os
import socket
import ssl
import struct
import sys

ap = argparse.ArgumentParser()
ap.add_argument("--port", type=int, required=True)
ap.add_argument("--offer", default="", help="the Sec-WebSocket-Protocol value; empty: none")
ap.add_argument("--user", required=True)
ap.add_argument("--password", required=True)
ap.add_argument("--id", default="ws31")
ap.add_argument("--topic", required=True)
a = ap.parse_args()


def out(*words):
    print(*words, flush=True)


def fail(what):
    out("ERROR", what)
    sys.exit(1)


ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", a.port), timeout=20))
key = base64.b64encode(os.urandom(16)).decode()
offer = "Sec-WebSocket-Protocol: %s\r\n" % a.offer if a.offer else ""
s.sendall(("GET /mqtt HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
           "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
           "Origin: https://app.example\r\n%s\r\n" % (key, offer)).encode())
head = b""
while b"\r\n\r\n" not in head:
    c = s.recv(1)
    if not c:
        fail("upgrade answer cut short")
    head += c
lines = head.decode(errors="replace").split("\r\n")
out("status=" + lines[0])
out("proto=" + ",".join(l.split(":", 1)[1].strip() for l in lines
                        if l.lower().startswith("sec-websocket-protocol:")))
if " 101 " not in lines[0] + " ":
    sys.exit(0)


def recv_exact(n):
    got = b""
    while len(got) < n:
        c = s.recv(n - len(got))
        if not c:
            raise EOFError
        got += c
    return got


def send_message(data):
    mask = os.urandom(4)
    n = len(data)
    if n < 126:
        hdr = bytes([0x82, 0x80 | n])
    elif n < 65536:
        hdr = bytes([0x82, 0x80 | 126]) + struct.pack("!H", n)
    else:
        hdr = bytes([0x82, 0x80 | 127]) + struct.pack("!Q", n)
    s.sendall(hdr + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))


# The MQTT byte stream carried in the binary messages read so far.
stream = bytearray()


def read_message():
    while True:
        b0, b1 = recv_exact(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", recv_exact(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", recv_exact(8))[0]
        data = recv_exact(n)
        op = b0 & 0x0F
        if op == 8:
            raise EOFError
        if op in (0, 2):
            stream.extend(data)
            return


def read_packet():
    while True:
        # A whole packet once the fixed header and its remaining length are in.
        if len(stream) >= 2:
            length, mult, i = 0, 1, 1
            while i < len(stream):
                length += (stream[i] & 0x7F) * mult
                mult *= 128
                i += 1
                if not stream[i - 1] & 0x80:
                    break
            else:
                i = -1
            if i > 0 and len(stream) >= i + length:
                pk = bytes(stream[:i + length])
                del stream[:i + length]
                return pk[0], pk[i:]
        read_message()


def varint(n):
    b = bytearray()
    while True:
        d, n = n % 128, n // 128
        b.append(d | (0x80 if n else 0))
        if not n:
            return bytes(b)


def text(t):
    t = t.encode()
    return struct.pack("!H", len(t)) + t


def packet(first, body):
    return bytes([first]) + varint(len(body)) + body


try:
    # CONNECT: "MQIsdp", level 3, user name + password + clean session, keep-alive 30.
    body = text("MQIsdp") + bytes([3, 0xC2]) + struct.pack("!H", 30)
    body += text(a.id) + text(a.user) + text(a.password)
    send_message(packet(0x10, body))
    t, b = read_packet()
    if t >> 4 != 2:
        fail("expected CONNACK, got type %d" % (t >> 4))
    out("CONNACK", b[1])
    if b[1] != 0:
        sys.exit(0)
    send_message(packet(0x82, struct.pack("!H", 1) + text(a.topic) + bytes([1])))
    t, b = read_packet()
    if t >> 4 != 9:
        fail("expected SUBACK, got type %d" % (t >> 4))
    out("SUBACK", *b[2:])
    payload = b"over mqttv3.1"
    send_message(packet(0x32, text(a.topic) + struct.pack("!H", 2) + payload))
    seen_ack = seen_msg = False
    while not (seen_ack and seen_msg):
        t, b = read_packet()
        kind = t >> 4
        if kind == 4:
            out("PUBACK", struct.unpack("!H", b[:2])[0])
            seen_ack = True
        elif kind == 3:
            n = struct.unpack("!H", b[:2])[0]
            topic = b[2:2 + n].decode()
            rest = b[2 + n:]
            if (t >> 1) & 3:
                send_message(packet(0x40, rest[:2]))
                rest = rest[2:]
            out("MSG", topic, rest.decode(errors="replace"))
            seen_msg = True
    send_message(packet(0xE0, b""))
except (EOFError, ConnectionError, socket.timeout) as e:
    fail("connection ended: %r" % e)
