"""A minimal MQTT packet writer and reader over raw sockets, for tests that need exact control
over what a peer sends and when it reads."""

import socket
import struct
import time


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


def s(text):
    b = text.encode() if isinstance(text, str) else text
    return struct.pack(">H", len(b)) + b


def packet(first, body):
    return bytes([first]) + vbi(len(body)) + body


def props(items=b""):
    return vbi(len(items)) + items


def connect(client_id, version=5, keepalive=60, clean=True, properties=b"", will=None):
    flags = 0x02 if clean else 0
    payload = s(client_id)
    if will:
        topic, message = will
        flags |= 0x04
        if version == 5:
            payload += props()
        payload += s(topic) + s(message)
    name = b"MQTT" if version >= 4 else b"MQIsdp"
    body = s(name) + bytes([version, flags]) + struct.pack(">H", keepalive)
    if version == 5:
        body += props(properties)
    return packet(0x10, body + payload)


def subscribe(pid, filt, qos=0, version=5, properties=b"", options=0):
    body = struct.pack(">H", pid)
    if version == 5:
        body += props(properties)
    body += s(filt) + bytes([qos | options])
    return packet(0x82, body)


def publish(topic, payload, qos=0, pid=0, version=5, retain=False, properties=b""):
    body = s(topic)
    if qos:
        body += struct.pack(">H", pid)
    if version == 5:
        body += props(properties)
    body += payload
    return packet(0x30 | (qos << 1) | (1 if retain else 0), body)


def puback(pid):
    return packet(0x40, struct.pack(">H", pid))


class Conn:
    """A raw MQTT connection with a packet reader."""

    def __init__(self, addr, family=socket.AF_INET, rcvbuf=None):
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(10)
        self.sock.connect(addr)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self, deadline):
        self.sock.settimeout(max(0.01, deadline - time.time()))
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("closed")
        self.buf += chunk

    def read(self, timeout=5.0):
        """One packet as (type, flags, body); raises EOFError when closed, socket.timeout."""
        deadline = time.time() + timeout
        while True:
            if len(self.buf) >= 2:
                mult, n, i = 1, 0, 1
                ok = False
                while i < len(self.buf) and i <= 4:
                    b = self.buf[i]
                    n += (b & 0x7F) * mult
                    mult *= 128
                    i += 1
                    if not b & 0x80:
                        ok = True
                        break
                if ok and len(self.buf) >= i + n:
                    first = self.buf[0]
                    body = self.buf[i:i + n]
                    self.buf = self.buf[i + n:]
                    return first >> 4, first & 0x0F, body
            self._fill(deadline)

    def closed_within(self, timeout):
        """True when the peer closes the connection within `timeout` seconds."""
        deadline = time.time() + timeout
        try:
            while time.time() < deadline:
                self._fill(deadline)
        except EOFError:
            return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False
        return False

    def close(self):
        self.sock.close()


def publish_topic(body, version=5):
    n = struct.unpack(">H", body[:2])[0]
    return body[2:2 + n].decode()
