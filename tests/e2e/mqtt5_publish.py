#!/usr/bin/python3
# A machine publishing one QoS 1 record over MQTT 5 with its client certificate, printing the
# reason code of the broker's CONNACK and PUBACK ("CONNACK <rc>", "PUBACK <rc>"): 0 stored, 135
# (not authorized) refused. Written out byte by byte, so the test sees the broker's own answer.
#
#   mqtt5_publish.py PORT CERT KEY USER CLIENT_ID TOPIC PAYLOAD
import socket
import ssl
import sys


def varint(n):
    out = bytearray()
    while True:
        b = n % 128
        n //= 128
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def text(s):
    b = s.encode()
    return len(b).to_bytes(2, "big") + b


def packet(kind, body):
    return bytes([kind]) + varint(len(body)) + body


def read_packet(s):
    head = s.recv(1)
    if not head:
        raise EOFError("connection closed")
    n, shift = 0, 0
    while True:
        b = s.recv(1)[0]
        n |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            break
    body = b""
    while len(body) < n:
        chunk = s.recv(n - len(body))
        if not chunk:
            raise EOFError("connection closed")
        body += chunk
    return head[0], body


port, cert, key, user, cid, topic, payload = sys.argv[1:8]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.load_cert_chain(cert, key)
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", int(port)), timeout=30))
# CONNECT: protocol 5, clean start + user name, keep alive 30, no properties.
s.sendall(packet(0x10, text("MQTT") + bytes([5, 0x82]) + (30).to_bytes(2, "big") + b"\x00" +
                 text(cid) + text(user)))
kind, body = read_packet(s)
print("CONNACK", body[1] if kind >> 4 == 2 else -1, flush=True)
if kind >> 4 != 2 or body[1] != 0:
    sys.exit(0)
s.sendall(packet(0x32, text(topic) + (1).to_bytes(2, "big") + b"\x00" + payload.encode()))
try:
    kind, body = read_packet(s)
except EOFError:
    print("CLOSED", flush=True)
    sys.exit(0)
# A PUBACK with only the packet id means success.
print("PUBACK", body[2] if kind >> 4 == 4 and len(body) > 2 else (0 if kind >> 4 == 4 else -1),
      flush=True)
s.sendall(packet(0xE0, b"\x00\x00"))
s.close()
