#!/usr/bin/python3
"""MQTT peers that misbehave on purpose, over raw sockets (plain or TLS), for the end-to-end
tests of a node facing hostile clients. Each command prints one line per event, flushed:

  will      connects with a will, prints "CONNACK <rc>" and drops the connection without a
            DISCONNECT.
  watch     subscribes to the filters in order, prints "SUBACK", then "MSG <retain> <topic>
            <payload>" for every message until one arrives on --until (printed too), then ends.
  bigconnect  sends a CONNECT with a will of --will-size bytes (and MQTT 5 user properties of
            --size bytes), --send bytes first, and reports whether the node cut the connection
            ("CUT") or answered ("CONNACK <rc>") once the rest was sent.
  budget    holds --count connections each halfway through a CONNECT with a will of --will-size
            bytes; once
            --expect-cut of them are cut, completes the others: prints "CUT <n>" and
            "CONNACK <n>" (how many were answered).
  publish   publishes --count messages at QoS 1 on --topic (MQTT 5 with --v5) and prints
            "PUBACK <reason code>" for each answer.
  issuer    serves the key set of a token issuer on loopback and prints "PORT <port>" and
            "TOKEN <token>" (for --user, issuer --issuer, audience --audience); runs until killed.
  flood     a subscriber that does not read while a publisher sends --count messages of --size
            bytes; then it reads what reaches it up to the answer to its PINGREQ and prints
            "SENT <n>" and "RECEIVED <n>".
"""
import argparse
import os
import select
import socket
import ssl
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mqtt"))
import mqttraw  # noqa: E402
from mqttraw import packet, s, vbi  # noqa: E402


def out(*words):
    print(*words, flush=True)


def connect_packet(a, client_id, will_payload=None, properties=b""):
    """An MQTT 3.1.1 or 5 CONNECT with user name, password and will as the arguments ask."""
    version = 5 if a.v5 or properties else 4
    flags = 0x02
    payload = s(client_id)
    if a.will_topic:
        flags |= 0x04 | (a.will_qos << 3) | (0x20 if a.will_retain else 0)
        if version == 5:
            payload += vbi(0)
        body = will_payload if will_payload is not None else a.will_payload.encode()
        payload += s(a.will_topic) + s(body)
    if a.user is not None:
        flags |= 0x80
        payload += s(a.user)
    if a.password is not None:
        flags |= 0x40
        payload += s(a.password)
    body = s("MQTT") + bytes([version, flags]) + struct.pack(">H", 600)
    if version == 5:
        body += vbi(len(properties)) + properties
    return packet(0x10, body + payload)


def user_properties(size):
    """MQTT 5 user properties of about `size` bytes in all."""
    out = b""
    while len(out) < size:
        out += b"\x26" + s("k") + s(b"v" * min(60000, max(1, size - len(out))))
    return out


def open_conn(a):
    c = mqttraw.Conn(("127.0.0.1", a.port))
    if a.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        if a.cert:
            ctx.load_cert_chain(a.cert, a.key)
        c.sock = ctx.wrap_socket(c.sock)
    return c


def connack_code(c, timeout=10.0):
    kind, _, body = c.read(timeout)
    if kind != 2:
        raise RuntimeError("expected CONNACK, got type %d" % kind)
    return body[1]


def cmd_will(a):
    c = open_conn(a)
    c.send(connect_packet(a, a.id))
    out("CONNACK", connack_code(c))
    # Gone without a DISCONNECT: the will is due.
    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()


def cmd_watch(a):
    c = open_conn(a)
    c.send(connect_packet(a, a.id))
    if connack_code(c) != 0:
        out("REFUSED")
        return
    version = 5 if a.v5 else 4
    for i, f in enumerate(a.filter):
        c.send(mqttraw.subscribe(i + 1, f, qos=0, version=version))
    acked = 0
    deadline = time.time() + a.timeout
    while time.time() < deadline:
        try:
            kind, flags, body = c.read(max(0.1, deadline - time.time()))
        except socket.timeout:
            break
        if kind == 9:
            acked += 1
            if acked == len(a.filter):
                out("SUBACK")
            continue
        if kind != 3:
            continue
        n = struct.unpack(">H", body[:2])[0]
        topic = body[2:2 + n].decode()
        rest = body[2 + n:]
        if flags & 0x06:
            rest = rest[2:]
        if version == 5:
            plen, i, mult = 0, 0, 1
            while True:
                b = rest[i]
                plen += (b & 0x7F) * mult
                mult *= 128
                i += 1
                if not b & 0x80:
                    break
            rest = rest[i + plen:]
        out("MSG", flags & 1, topic, rest.decode(errors="replace"))
        if topic == a.until:
            return
    out("TIMEOUT")


def cut(c):
    """True when the node closed the connection (end of stream or reset), waiting at most 30 s."""
    try:
        c.sock.settimeout(30)
        while True:
            data = c.sock.recv(65536)
            if not data:
                return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False


def cmd_bigconnect(a):
    c = open_conn(a)
    pk = connect_packet(a, a.id, will_payload=b"x" * a.will_size,
                        properties=user_properties(a.size) if a.size else b"")
    # The fixed header and the first bytes; the node may cut the connection at once.
    try:
        c.send(pk[:a.send])
        c.send(pk[a.send:])
    except (ConnectionResetError, BrokenPipeError):
        out("CUT")
        return
    try:
        out("CONNACK", connack_code(c, 30))
    except (EOFError, ConnectionResetError, BrokenPipeError):
        out("CUT")


def is_cut(sock):
    try:
        r, _, _ = select.select([sock], [], [], 0)
        if not r:
            return False
        return sock.recv(1, socket.MSG_PEEK) == b""
    except (ConnectionResetError, BrokenPipeError):
        return True


def cmd_budget(a):
    conns = []
    packets = []
    for i in range(a.count):
        c = open_conn(a)
        pk = connect_packet(a, "%s-%d" % (a.id, i), will_payload=b"x" * a.will_size)
        c.send(pk[:len(pk) // 2])
        conns.append(c)
        packets.append(pk)
    deadline = time.time() + 30
    while time.time() < deadline:
        if sum(1 for c in conns if is_cut(c.sock)) >= a.expect_cut:
            break
        time.sleep(0.05)
    cut_ones = [is_cut(c.sock) for c in conns]
    out("CUT", sum(cut_ones))
    answered = 0
    for c, pk, gone in zip(conns, packets, cut_ones):
        if gone:
            continue
        try:
            c.send(pk[len(pk) // 2:])
            if connack_code(c, 30) == 0:
                answered += 1
                c.send(packet(0xE0, b""))
        except (EOFError, ConnectionResetError, BrokenPipeError, socket.timeout):
            pass
    out("CONNACK", answered)
    for c in conns:
        c.close()


def cmd_flood(a):
    a.will_topic = None
    sub = open_conn(a)
    sub.send(connect_packet(a, a.id + "-sub"))
    if connack_code(sub) != 0:
        raise RuntimeError("subscriber refused")
    sub.send(mqttraw.subscribe(1, a.topic, qos=0, version=4))
    if sub.read(10)[0] != 9:
        raise RuntimeError("no SUBACK")
    pub = open_conn(a)
    pub.send(connect_packet(a, a.id + "-pub"))
    if connack_code(pub) != 0:
        raise RuntimeError("publisher refused")
    body = b"y" * a.size
    for i in range(a.count):
        pub.send(mqttraw.publish(a.topic, body, version=4))
    # The publisher's PINGRESP comes once every PUBLISH before it was processed.
    pub.send(packet(0xC0, b""))
    while pub.read(60)[0] != 13:
        pass
    out("SENT", a.count)
    sub.send(packet(0xC0, b""))
    received = 0
    while True:
        kind, _, _ = sub.read(60)
        if kind == 3:
            received += 1
        elif kind == 13:
            break
    out("RECEIVED", received)
    pub.close()
    sub.close()


def cmd_publish(a):
    c = open_conn(a)
    c.send(connect_packet(a, a.id))
    if connack_code(c) != 0:
        raise RuntimeError("refused")
    version = 5 if a.v5 else 4
    for i in range(a.count):
        c.send(mqttraw.publish(a.topic, a.will_payload.encode(), qos=1, pid=i + 1,
                               version=version))
        kind, _, body = c.read(30)
        if kind != 4:
            raise RuntimeError("expected PUBACK, got type %d" % kind)
        out("PUBACK", body[2] if len(body) > 2 else 0)
    c.send(packet(0xE0, b"\x00\x00" if version == 5 else b""))
    c.close()


def cmd_issuer(a):
    import http.server
    import json

    import jwt
    from cryptography.hazmat.primitives.asymmetric import rsa

    key = rsa.generate_private_key(65537, 2048)
    jwk = json.loads(jwt.algorithms.RSAAlgorithm.to_jwk(key.public_key()))
    jwk.update({"kid": "k1", "use": "sig", "alg": "RS256"})
    doc = json.dumps({"keys": [jwk]}).encode()

    class Keys(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(doc)))
            self.end_headers()
            self.wfile.write(doc)

        def log_message(self, *args):
            pass

    srv = http.server.HTTPServer(("127.0.0.1", 0), Keys)
    claims = {"iss": a.issuer, "aud": a.audience, "sub": a.user, "exp": int(time.time()) + 3600}
    out("PORT", srv.server_address[1])
    out("TOKEN", jwt.encode(claims, key, algorithm="RS256", headers={"kid": "k1"}))
    srv.serve_forever()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("command")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--tls", action="store_true")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--id", default="peer")
    ap.add_argument("--user")
    ap.add_argument("--password")
    ap.add_argument("--v5", action="store_true")
    ap.add_argument("--will-topic")
    ap.add_argument("--will-payload", default="")
    ap.add_argument("--will-retain", action="store_true")
    ap.add_argument("--will-qos", type=int, default=0)
    ap.add_argument("--filter", action="append", default=[])
    ap.add_argument("--until", default="")
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("--size", type=int, default=0)
    ap.add_argument("--will-size", type=int, default=0)
    ap.add_argument("--send", type=int, default=0)
    ap.add_argument("--count", type=int, default=0)
    ap.add_argument("--expect-cut", type=int, default=0)
    ap.add_argument("--topic", default="")
    ap.add_argument("--issuer", default="")
    ap.add_argument("--audience", default="")
    a = ap.parse_args()
    {"will": cmd_will, "watch": cmd_watch, "bigconnect": cmd_bigconnect, "budget": cmd_budget,
     "flood": cmd_flood, "issuer": cmd_issuer, "publish": cmd_publish}[a.command](a)


if __name__ == "__main__":
    main()
