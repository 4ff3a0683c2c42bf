"""Interoperability and robustness tests of the broker core against real MQTT clients.

Run: /usr/bin/python3 interop_test.py <path to broker_harness>
Starts the harness on loopback (TCP, TLS with a required client certificate, WebSocket, Unix
socket, statistics page, health check) and drives it with mosquitto_pub/mosquitto_sub, paho-mqtt
and raw sockets. Every wait is bounded.
"""

import json
import os
import queue
import resource
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties
from paho.mqtt.subscribeoptions import SubscribeOptions

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mqttraw  # noqa: E402

HARNESS = None
B = {}  # listener id -> address
TMP = None
PROC = None


def port(name):
    return int(B[name].rsplit(":", 1)[1])


def make_certs(d):
    def run(*args):
        subprocess.run(args, check=True, capture_output=True, cwd=d)
    run("openssl", "req", "-x509", "-newkey", "ed25519", "-nodes", "-keyout", "ca.key", "-out",
        "ca.pem", "-days", "2", "-subj", "/CN=test-ca")
    for name in ("server", "client"):
        run("openssl", "req", "-newkey", "ed25519", "-nodes", "-keyout", name + ".key", "-out",
            name + ".csr", "-subj", "/CN=127.0.0.1")
        ext = os.path.join(d, name + ".ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\n")
        run("openssl", "x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", name + ".pem", "-days", "2", "-extfile", ext)


def start_harness(extra=()):
    return start_harness_with(
        ["--tcp", "127.0.0.1:0", "--ws", "127.0.0.1:0", "--unix", os.path.join(TMP, "broker.sock"),
         "--tls", "127.0.0.1:0", "--cert", os.path.join(TMP, "server.pem"), "--key",
         os.path.join(TMP, "server.key"), "--stats", "127.0.0.1:0", "--health", "127.0.0.1:0",
         *extra])


def start_harness_with(listen):
    args = [HARNESS, *listen]
    env = dict(os.environ)
    # A small sanitizer quarantine, so that the broker's resident memory tells what it holds.
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "detect_leaks=1") + ":quarantine_size_mb=16"
    proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env,
                            stderr=open(os.path.join(TMP, "harness.log"), "ab"), text=True)
    addrs = {}
    timer = threading.Timer(30, proc.kill)  # a harness that hangs before "ready" is ended
    timer.start()
    try:
        for line in proc.stdout:
            if line.strip() == "ready":
                return proc, addrs
            k, v = line.split()
            addrs[k] = v
    finally:
        timer.cancel()
    raise RuntimeError("harness exited before it was ready")


def stop_harness(proc):
    proc.stdin.close()
    try:
        proc.wait(20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class ClockedHarness:
    """A second harness whose time stands still until advance() moves it on; its TCP listener is
    B["clocked"] while it runs."""

    def __enter__(self):
        self.proc, addrs = start_harness_with(
            ["--tcp", "127.0.0.1:0", "--max-session-expiry", "604800", "--manual-clock"])
        B["clocked"] = addrs["tcp"]
        return self

    def ask(self, command, answer):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        timer = threading.Timer(30, self.proc.kill)  # a harness that does not answer is ended
        timer.start()
        try:
            line = self.proc.stdout.readline()
        finally:
            timer.cancel()
        if line.strip() != answer:
            raise RuntimeError(f"harness answered {line!r} to {command}")

    def advance(self, seconds, still_open=0):
        """Moves the broker's time on; its expiry sweeps have run at the new time on return.
        First waits until every connection the test closed has ended at the old time (a close
        returns before the broker has seen the DISCONNECT): `still_open` clients stay connected."""
        self.ask(f"settle {still_open}", "settled")
        self.ask(f"advance {seconds}", "advanced")

    def __exit__(self, *exc):
        B.pop("clocked", None)
        stop_harness(self.proc)


def rss_kib():
    with open(f"/proc/{PROC.pid}/status") as f:
        return int(next(l for l in f if l.startswith("VmRSS:")).split()[1])


def stats():
    with urllib.request.urlopen("http://" + B["stats"] + "/", timeout=5) as r:
        return json.loads(r.read())


class Paho:
    """A paho client that records what it receives."""

    def __init__(self, cid, version=mqtt.MQTTv5, transport="tcp", clean=True, props=None,
                 will=None, keepalive=60, port_name="tcp", tls=False):
        self.c = mqtt.Client(cid, protocol=version, transport=transport,
                             **({} if version == mqtt.MQTTv5 else {"clean_session": clean}))
        self.msgs = queue.Queue()
        self.connack = queue.Queue()
        self.disconnects = queue.Queue()
        self.subacks = queue.Queue()
        self.c.on_message = lambda c, u, m: self.msgs.put(m)
        self.c.on_subscribe = lambda c, u, mid, rc, *a: self.subacks.put(rc)
        if version == mqtt.MQTTv5:
            self.c.on_connect = lambda c, u, f, rc, p=None: self.connack.put((f, rc, p))
            self.c.on_disconnect = lambda c, u, rc, p=None: self.disconnects.put(rc)
        else:
            self.c.on_connect = lambda c, u, f, rc: self.connack.put((f, rc, None))
            self.c.on_disconnect = lambda c, u, rc: self.disconnects.put(rc)
        if will:
            self.c.will_set(*will)
        if tls:
            self.c.tls_set(ca_certs=os.path.join(TMP, "ca.pem"),
                           certfile=os.path.join(TMP, "client.pem"),
                           keyfile=os.path.join(TMP, "client.key"))
        kw = {}
        if version == mqtt.MQTTv5:
            kw["clean_start"] = clean
            kw["properties"] = props
        self.c.connect("127.0.0.1", port(port_name), keepalive, **kw)
        self.c.loop_start()
        self.flags, self.rc, self.props = self.connack.get(timeout=10)

    def sub(self, topic, qos=0, options=None, props=None):
        if options is not None:
            self.c.subscribe(topic, options=options, properties=props)
        else:
            self.c.subscribe(topic, qos)
        return self.subacks.get(timeout=10)

    def pub(self, topic, payload, qos=0, retain=False, props=None):
        info = self.c.publish(topic, payload, qos, retain, properties=props)
        if qos:
            info.wait_for_publish(10)
        return info

    def get(self, timeout=5):
        return self.msgs.get(timeout=timeout)

    def none(self, timeout=0.7):
        try:
            m = self.msgs.get(timeout=timeout)
            return m
        except queue.Empty:
            return None

    def close(self):
        self.c.disconnect()
        self.c.loop_stop()

    def drop(self):
        """Ends the connection without DISCONNECT."""
        self.c.loop_stop()
        self.c.socket().close()


def sub_proc(args, count):
    return start_sub(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port("tcp")), "-C",
                      str(count), "-W", "10", "-v", *args])


class SubProc(subprocess.Popen):
    """A mosquitto_sub whose communicate() also waits until the broker has dropped its
    subscription, so the next start_sub counts from a settled figure."""

    baseline = 0

    def communicate(self, *args, **kwargs):
        out = super().communicate(*args, **kwargs)
        deadline = time.time() + 5
        while time.time() < deadline and stats()["subscriptions"] > self.baseline:
            time.sleep(0.05)
        return out


def settled_subscriptions():
    """The broker's subscription count once it stops changing (a client that just left may
    still be on its way out), at most 3 seconds."""
    last = stats()["subscriptions"]
    deadline = time.time() + 3
    while time.time() < deadline:
        time.sleep(0.1)
        now = stats()["subscriptions"]
        if now == last:
            break
        last = now
    return last


def start_sub(argv, env=None):
    """Starts a mosquitto_sub and returns once the broker holds its subscription."""
    before = settled_subscriptions()
    proc = SubProc(argv, stdout=subprocess.PIPE, text=True)
    proc.baseline = before
    deadline = time.time() + 15
    # A subscriber served from retained messages alone may be done and gone before its
    # subscription shows in the figures: its exit ends the wait too.
    while (time.time() < deadline and proc.poll() is None
           and stats()["subscriptions"] <= before):
        time.sleep(0.05)
    return proc


class MosquittoClients(unittest.TestCase):
    def test_versions_and_qos(self):
        for version in ("mqttv31", "mqttv311", "mqttv5"):
            for qos in (0, 1, 2):
                with self.subTest(version=version, qos=qos):
                    topic = f"mq/{version}/{qos}"
                    sub = sub_proc(["-V", version, "-q", str(qos), "-t", topic,
                                    "-F", "%t %p %q"], 1)
                    subprocess.run(["mosquitto_pub", "-p", str(port("tcp")), "-V", version,
                                    "-q", str(qos), "-t", topic, "-m", "hello"], check=True,
                                   timeout=10)
                    out, _ = sub.communicate(timeout=15)
                    self.assertEqual(out.strip(), f"{topic} hello {qos}")

    def test_retained_and_wildcards(self):
        p = str(port("tcp"))
        for t, m in (("wc/a", "1"), ("wc/a/x", "2"), ("wc/a/x/y", "3"), ("wc/b/x", "4")):
            subprocess.run(["mosquitto_pub", "-p", p, "-r", "-t", t, "-m", m], check=True)
        cases = {
            "wc/a/#": {"wc/a 1", "wc/a/x 2", "wc/a/x/y 3"},
            "wc/+/x": {"wc/a/x 2", "wc/b/x 4"},
            "wc/+/#": {"wc/a 1", "wc/a/x 2", "wc/a/x/y 3", "wc/b/x 4"},
            "wc/a/+/#": {"wc/a/x 2", "wc/a/x/y 3"},
            "wc/a": {"wc/a 1"},
        }
        for filt, want in cases.items():
            with self.subTest(filter=filt):
                sub = sub_proc(["-t", filt, "-W", "3"], len(want))
                out, _ = sub.communicate(timeout=15)
                self.assertEqual(set(out.strip().splitlines()), want)
        # An empty retained message clears the topic.
        subprocess.run(["mosquitto_pub", "-p", p, "-r", "-t", "wc/a", "-n"], check=True)
        sub = sub_proc(["-t", "wc/a", "-W", "1"], 1)
        out, _ = sub.communicate(timeout=15)
        self.assertEqual(out.strip(), "")

    def test_will_on_dropped_connection(self):
        w = Paho("watcher")
        w.sub("will/topic", 1)
        c = Paho("dier", will=("will/topic", b"gone", 1, False))
        c.drop()
        m = w.get(10)
        self.assertEqual((m.topic, m.payload), ("will/topic", b"gone"))
        # A clean DISCONNECT discards the will.
        c = Paho("polite", will=("will/topic", b"never", 1, False))
        c.close()
        self.assertIsNone(w.none(1.0))
        w.close()

    def test_persistent_session_v311(self):
        c = Paho("keeper", version=mqtt.MQTTv311, clean=False)
        c.sub("persist/t", 1)
        c.close()
        p = Paho("pub311", version=mqtt.MQTTv311)
        for i in range(3):
            p.pub("persist/t", f"m{i}", 1)
        p.close()
        c = Paho("keeper", version=mqtt.MQTTv311, clean=False)
        self.assertTrue(c.flags["session present"])
        got = sorted(c.get(5).payload for _ in range(3))
        self.assertEqual(got, [b"m0", b"m1", b"m2"])
        c.close()
        # A clean session starts without the old subscription.
        c = Paho("keeper", version=mqtt.MQTTv311, clean=True)
        self.assertFalse(c.flags["session present"])
        c.close()

    def test_unix_socket(self):
        path = os.path.join(TMP, "broker.sock")
        sub = start_sub(["mosquitto_sub", "--unix", path, "-t", "ux/t", "-C", "1", "-W", "10"])
        subprocess.run(["mosquitto_pub", "--unix", path, "-t", "ux/t", "-m", "over-unix", "-q",
                        "1"], check=True, timeout=10)
        out, _ = sub.communicate(timeout=15)
        self.assertEqual(out.strip(), "over-unix")

    def test_tls_requires_client_certificate(self):
        ca = os.path.join(TMP, "ca.pem")
        base = ["-h", "127.0.0.1", "-p", str(port("tls")), "--cafile", ca]
        cert = ["--cert", os.path.join(TMP, "client.pem"), "--key", os.path.join(TMP, "client.key")]
        sub = start_sub(["mosquitto_sub", *base, *cert, "-t", "tls/t", "-C", "1", "-W", "10"])
        subprocess.run(["mosquitto_pub", *base, *cert, "-t", "tls/t", "-m", "secure", "-q", "1"],
                       check=True, timeout=10)
        out, _ = sub.communicate(timeout=15)
        self.assertEqual(out.strip(), "secure")
        r = subprocess.run(["mosquitto_pub", *base, "-t", "tls/t", "-m", "x", "-q", "1"],
                           capture_output=True, timeout=15)
        self.assertNotEqual(r.returncode, 0)


class Mqtt5Features(unittest.TestCase):
    def test_websocket(self):
        s = Paho("ws-sub", transport="websockets", port_name="ws")
        s.sub("ws/t", 1)
        p = Paho("ws-pub", transport="websockets", port_name="ws")
        p.pub("ws/t", b"framed", 1)
        self.assertEqual(s.get().payload, b"framed")
        s.close()
        p.close()

    def test_websocket_upgrade_and_text_frames(self):
        def upgrade(protocol_header):
            sock = socket.create_connection(("127.0.0.1", port("ws")), timeout=10)
            sock.sendall(("GET /mqtt HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\nOrigin: http://elsewhere.example\r\n" +
                          protocol_header + "\r\n").encode())
            head = b""
            while b"\r\n\r\n" not in head:
                head += sock.recv(1)
            return sock, head.decode().lower()

        sock, head = upgrade("Sec-WebSocket-Protocol: mqtt\r\n")
        self.assertIn(" 101 ", head.splitlines()[0])
        self.assertIn("sec-websocket-protocol: mqtt", head)
        # A text message ends the connection.
        data = mqttraw.connect("ws-text")
        mask = b"\x01\x02\x03\x04"
        frame = bytes([0x81, 0x80 | len(data)]) + mask + bytes(
            b ^ mask[i % 4] for i, b in enumerate(data))
        sock.sendall(frame)
        sock.settimeout(10)
        closed = False
        try:
            while sock.recv(4096):
                pass
            closed = True
        except ConnectionResetError:
            closed = True
        except socket.timeout:
            closed = False
        self.assertTrue(closed)
        sock.close()
        sock, head = upgrade("")
        self.assertIn(" 101 ", head.splitlines()[0])
        self.assertNotIn("sec-websocket-protocol", head)
        sock.close()

    def test_session_expiry(self):
        props = Properties(PacketTypes.CONNECT)
        props.SessionExpiryInterval = 2
        with ClockedHarness() as h:
            c = Paho("exp5", clean=False, props=props, port_name="clocked")
            c.sub("exp5/t", 1)
            c.close()
            # Within its interval (time stands still), and again one second short of it.
            for step in (0, 1):
                h.advance(step)
                c = Paho("exp5", clean=False, props=props, port_name="clocked")
                self.assertTrue(c.flags["session present"], step)
                c.close()
            h.advance(3)
            c = Paho("exp5", clean=False, props=props, port_name="clocked")
            self.assertFalse(c.flags["session present"])
            c.close()

    def test_session_expiry_clamped_in_connack(self):
        props = Properties(PacketTypes.CONNECT)
        props.SessionExpiryInterval = 4294967295
        c = Paho("clamp5", clean=True, props=props)
        self.assertEqual(c.props.SessionExpiryInterval, 604800)
        c.close()

    def test_message_expiry(self):
        with ClockedHarness() as h:
            p = Paho("mexp-pub", port_name="clocked")
            props = Properties(PacketTypes.PUBLISH)
            props.MessageExpiryInterval = 1
            p.pub("mexp/t", b"short", 1, retain=True, props=props)
            s = Paho("mexp-sub1", port_name="clocked")
            s.sub("mexp/t", 1)
            m = s.get()
            self.assertLessEqual(m.properties.MessageExpiryInterval, 1)
            s.close()
            h.advance(3, still_open=1)  # the publisher
            s = Paho("mexp-sub2", port_name="clocked")
            s.sub("mexp/t", 1)
            self.assertIsNone(s.none(1.0))
            s.close()
            p.close()

    def test_topic_alias_inbound(self):
        s = Paho("alias-sub")
        s.sub("alias/in", 0)
        p = Paho("alias-pub")
        props = Properties(PacketTypes.PUBLISH)
        props.TopicAlias = 3
        p.pub("alias/in", b"first", 1, props=props)
        p.pub("", b"second", 1, props=props)
        self.assertEqual([(m.topic, m.payload) for m in (s.get(), s.get())],
                         [("alias/in", b"first"), ("alias/in", b"second")])
        s.close()
        p.close()

    def alias_subscriber(self, client_id, topic, properties=b""):
        """A raw MQTT 5 subscriber to `topic` that takes up to 5 topic aliases from the broker."""
        conn = mqttraw.Conn(("127.0.0.1", port("tcp")))
        conn.send(mqttraw.connect(client_id, properties=b"\x22\x00\x05" + properties))
        self.assertEqual(conn.read()[0], 2)
        conn.send(mqttraw.subscribe(1, topic))
        self.assertEqual(conn.read()[0], 9)
        return conn

    def test_topic_alias_outbound(self):
        conn = self.alias_subscriber("alias-raw", "alias/out")
        p = Paho("alias-pub2")
        p.pub("alias/out", b"a", 1)
        p.pub("alias/out", b"b", 1)
        t1, _, b1 = conn.read()
        t2, _, b2 = conn.read()
        self.assertEqual((t1, t2), (3, 3))
        self.assertEqual(mqttraw.publish_topic(b1), "alias/out")
        self.assertEqual(mqttraw.publish_topic(b2), "")  # the alias alone names the topic
        self.assertIn(b"\x23\x00\x01", b1)
        self.assertIn(b"\x23\x00\x01", b2)
        conn.close()
        p.close()

    def test_topic_alias_outbound_after_dropped_packet(self):
        # A delivery too large for the client is dropped; the alias it would have taught must not
        # be used alone by the next packet on that topic.
        conn = self.alias_subscriber("alias-drop", "alias/drop",
                                     b"\x27\x00\x00\x00\x80")  # maximum packet size 128
        p = Paho("alias-pub3")
        p.pub("alias/drop", b"x" * 400, 1)
        p.pub("alias/drop", b"small", 1)
        p.pub("alias/drop", b"again", 1)
        t1, _, b1 = conn.read()
        t2, _, b2 = conn.read()
        self.assertEqual((t1, t2), (3, 3))
        self.assertEqual(mqttraw.publish_topic(b1), "alias/drop")
        self.assertTrue(b1.endswith(b"small"))
        self.assertIn(b"\x23\x00\x01", b1)
        self.assertEqual(mqttraw.publish_topic(b2), "")
        self.assertTrue(b2.endswith(b"again"))
        conn.close()
        p.close()

    def test_subscription_identifier_no_local_retain_as_published(self):
        c = Paho("opts5")
        sp = Properties(PacketTypes.SUBSCRIBE)
        sp.SubscriptionIdentifier = 7
        c.sub("opts/id", options=SubscribeOptions(qos=1), props=sp)
        c.sub("opts/nolocal", options=SubscribeOptions(qos=1, noLocal=True))
        c.sub("opts/rap", options=SubscribeOptions(qos=1, retainAsPublished=True))
        c.sub("opts/plain", options=SubscribeOptions(qos=1))
        p = Paho("opts5-pub")
        p.pub("opts/id", b"1", 1)
        m = c.get()
        self.assertEqual(m.properties.SubscriptionIdentifier, [7])
        c.pub("opts/nolocal", b"mine", 1)
        self.assertIsNone(c.none())
        p.pub("opts/nolocal", b"theirs", 1)
        self.assertEqual(c.get().payload, b"theirs")
        p.pub("opts/rap", b"r", 1, retain=True)
        self.assertTrue(c.get().retain)
        p.pub("opts/plain", b"r", 1, retain=True)
        self.assertFalse(c.get().retain)
        c.close()
        p.close()

    def test_retain_handling(self):
        p = Paho("rh-pub")
        p.pub("rh/t", b"kept", 1, retain=True)
        for handling, expect in ((0, [b"kept", b"kept"]), (1, [b"kept"]), (2, [])):
            with self.subTest(handling=handling):
                c = Paho(f"rh-{handling}")
                opts = SubscribeOptions(qos=1, retainHandling=handling)
                c.sub("rh/t", options=opts)
                c.sub("rh/t", options=opts)  # a second SUBSCRIBE of the same filter
                got = []
                while True:
                    m = c.none(1.0)
                    if m is None:
                        break
                    got.append(m.payload)
                self.assertEqual(got, expect)
                c.close()
        p.close()

    def test_shared_subscriptions(self):
        a = Paho("share-a")
        b = Paho("share-b")
        a.sub("$share/g/share/t", 1)
        b.sub("$share/g/share/t", 1)
        p = Paho("share-pub")
        for i in range(40):
            p.pub("share/t", str(i), 1)
        got_a, got_b = [], []
        deadline = time.time() + 10
        while len(got_a) + len(got_b) < 40 and time.time() < deadline:
            for c, got in ((a, got_a), (b, got_b)):
                m = c.none(0.05)
                if m:
                    got.append(int(m.payload))
        self.assertEqual(sorted(got_a + got_b), list(range(40)))
        self.assertTrue(got_a and got_b)
        for c in (a, b, p):
            c.close()

    def test_receive_maximum_flow_control(self):
        conn = mqttraw.Conn(("127.0.0.1", port("tcp")))
        conn.send(mqttraw.connect("flow-raw", properties=b"\x21\x00\x02"))  # receive maximum 2
        self.assertEqual(conn.read()[0], 2)
        conn.send(mqttraw.subscribe(1, "flow/t", qos=1))
        self.assertEqual(conn.read()[0], 9)
        p = Paho("flow-pub")
        for i in range(3):
            p.pub("flow/t", f"m{i}", 1)
        first = [conn.read() for _ in range(2)]
        self.assertEqual([t for t, _, _ in first], [3, 3])
        with self.assertRaises(socket.timeout):
            conn.read(timeout=1.0)  # the third is held for quota
        pid = struct.unpack(">H", first[0][2][2 + len("flow/t"):4 + len("flow/t")])[0]
        conn.send(mqttraw.puback(pid))
        t, _, body = conn.read()
        self.assertEqual(t, 3)
        self.assertTrue(body.endswith(b"m2"))
        conn.close()
        p.close()

    def test_maximum_packet_size(self):
        props = Properties(PacketTypes.CONNECT)
        props.MaximumPacketSize = 100
        c = Paho("mps", props=props)
        c.sub("mps/t", 0)
        p = Paho("mps-pub")
        p.pub("mps/t", b"x" * 500, 1)
        p.pub("mps/t", b"small", 1)
        self.assertEqual(c.get().payload, b"small")
        c.close()
        p.close()

    def test_will_delay(self):
        w = Paho("wd-watch")
        w.sub("wd/#", 1)
        for name, reconnect in (("wd-late", False), ("wd-back", True)):
            with self.subTest(name=name):
                props = Properties(PacketTypes.CONNECT)
                props.SessionExpiryInterval = 30
                c = mqtt.Client(name, protocol=mqtt.MQTTv5)
                wp = Properties(PacketTypes.WILLMESSAGE)
                wp.WillDelayInterval = 2
                c.will_set("wd/" + name, b"late", 1, properties=wp)
                acked = threading.Event()
                c.on_connect = lambda *a: acked.set()
                c.connect("127.0.0.1", port("tcp"), 60, clean_start=True, properties=props)
                c.loop_start()
                self.assertTrue(acked.wait(10))
                c.loop_stop()
                c.socket().close()
                t0 = time.time()
                if reconnect:
                    time.sleep(0.3)
                    again = Paho(name, clean=False, props=props)
                    self.assertIsNone(w.none(4.0))
                    again.close()
                else:
                    m = w.get(10)
                    self.assertEqual(m.payload, b"late")
                    self.assertGreaterEqual(time.time() - t0, 1.5)
        w.close()

    def test_session_takeover(self):
        sei = b"\x11\x00\x00\x00\x3c"  # session expiry 60 s
        a = mqttraw.Conn(("127.0.0.1", port("tcp")))
        a.send(mqttraw.connect("twin", clean=False, properties=sei))
        self.assertEqual(a.read()[0], 2)
        a.send(mqttraw.subscribe(1, "twin/t", qos=1))
        self.assertEqual(a.read()[0], 9)
        b = mqttraw.Conn(("127.0.0.1", port("tcp")))
        b.send(mqttraw.connect("twin", clean=False, properties=sei))
        t, _, body = b.read()
        self.assertEqual((t, body[0] & 1, body[1]), (2, 1, 0))  # session present, success
        t, _, body = a.read()
        self.assertEqual((t, body[0]), (14, 0x8E))  # DISCONNECT "session takeover"
        self.assertTrue(a.closed_within(5))
        p = Paho("twin-pub")
        p.pub("twin/t", b"to the new one", 1)
        t, _, body = b.read()
        self.assertEqual(t, 3)
        self.assertTrue(body.endswith(b"to the new one"))
        p.close()
        b.close()

    def test_connack_codes(self):
        cases = [
            # (version, client id, clean) -> (return code, assigned id length)
            ((4, "", False), 2),
            ((3, "", False), 2),
            ((4, "", True), 0),
        ]
        for (version, cid, clean), want in cases:
            with self.subTest(version=version, clean=clean):
                c = mqttraw.Conn(("127.0.0.1", port("tcp")))
                c.send(mqttraw.connect(cid, version=version, clean=clean))
                t, _, body = c.read()
                self.assertEqual((t, body[1]), (2, want))
                c.close()
        c = mqttraw.Conn(("127.0.0.1", port("tcp")))
        c.send(mqttraw.connect(""))
        t, _, body = c.read()
        self.assertEqual((t, body[1]), (2, 0))
        i = body.index(b"\x12")  # assigned client identifier
        self.assertEqual(struct.unpack(">H", body[i + 1:i + 3])[0], 20)
        c.close()

    def test_protocol_answers(self):
        """Raw exchanges: (packets sent after CONNECT, expected type and first body bytes)."""
        cases = {
            "pubrel for unknown id": (mqttraw.packet(0x62, b"\x00\x05"), 7, b"\x00\x05\x92"),
            "pubrec for unknown id": (mqttraw.packet(0x50, b"\x00\x06"), 6, b"\x00\x06\x92"),
            "second connect": (mqttraw.connect("again"), 14, b"\x82"),
            "disconnect with expiry on a zero-expiry session":
                (mqttraw.packet(0xE0, b"\x00" + mqttraw.props(b"\x11\x00\x00\x00\x3c")), 14,
                 b"\x82"),
            "ping": (b"\xc0\x00", 13, b""),
        }
        for name, (data, want_type, want_body) in cases.items():
            with self.subTest(case=name):
                c = mqttraw.Conn(("127.0.0.1", port("tcp")))
                c.send(mqttraw.connect("raw-" + name.replace(" ", "-")))
                self.assertEqual(c.read()[0], 2)
                c.send(data)
                t, _, body = c.read()
                self.assertEqual((t, body[:len(want_body)]), (want_type, want_body))
                c.close()

    def test_packet_id_spaces_are_separate(self):
        c = mqttraw.Conn(("127.0.0.1", port("tcp")))
        c.send(mqttraw.connect("ids"))
        self.assertEqual(c.read()[0], 2)
        c.send(mqttraw.subscribe(1, "ids/t", qos=1))
        self.assertEqual(c.read()[0], 9)
        # The client's own QoS 2 publish with id 1 stays unfinished (no PUBREL yet).
        c.send(mqttraw.publish("ids/t", b"q2", qos=2, pid=1))
        got = {}
        for _ in range(2):
            t, flags, body = c.read()
            got[t] = body
        self.assertEqual(got[5][:2], b"\x00\x01")  # PUBREC for id 1
        # The broker's delivery to this client takes id 1 in its own space.
        n = len("ids/t")
        self.assertEqual(struct.unpack(">H", got[3][2 + n:4 + n])[0], 1)
        c.send(mqttraw.packet(0x62, b"\x00\x01"))  # PUBREL 1 finishes the inbound exchange
        t, _, body = c.read()
        self.assertEqual((t, body[:2]), (7, b"\x00\x01"))
        self.assertEqual(len(body), 2)  # PUBCOMP success: no reason byte
        c.close()

    def test_disconnect_with_will(self):
        w = Paho("dww-watch")
        w.sub("dww/t", 1)
        c = mqttraw.Conn(("127.0.0.1", port("tcp")))
        c.send(mqttraw.connect("dww", will=("dww/t", b"asked for")))
        self.assertEqual(c.read()[0], 2)
        c.send(mqttraw.packet(0xE0, b"\x04\x00"))  # DISCONNECT 0x04
        self.assertEqual(w.get(10).payload, b"asked for")
        c.close()
        w.close()

    def test_refused_publish_answered_not_authorized(self):
        conn = mqttraw.Conn(("127.0.0.1", port("tcp")))
        conn.send(mqttraw.connect("acl-raw"))
        conn.read()
        conn.send(mqttraw.publish("denied/x", b"no", qos=1, pid=9))
        t, _, body = conn.read()
        self.assertEqual(t, 4)
        self.assertEqual(body[:3], b"\x00\x09\x87")
        conn.send(mqttraw.publish("denied/x", b"no", qos=2, pid=10))
        t, _, body = conn.read()
        self.assertEqual((t, body[:3]), (5, b"\x00\x0a\x87"))
        conn.close()

    def test_sys_topics_and_http_pages(self):
        c = Paho("sys")
        c.sub("$SYS/broker/version", 0)
        self.assertEqual(c.get().payload, b"2.7.9")
        c.close()
        st = stats()
        self.assertEqual(st["version"], "2.7.9")
        self.assertGreaterEqual(st["clients_total"], 1)
        with urllib.request.urlopen("http://" + B["health"] + "/healthcheck", timeout=5) as r:
            self.assertEqual((r.status, r.read()), (200, b""))
        req = urllib.request.Request("http://" + B["health"] + "/healthcheck", method="POST")
        with self.assertRaises(urllib.error.HTTPError) as e:
            urllib.request.urlopen(req, timeout=5)
        self.assertEqual(e.exception.code, 405)


class Robustness(unittest.TestCase):
    def assert_broker_alive(self):
        c = Paho("alive-" + str(time.time()))
        c.close()

    def test_silent_peer_is_cut_by_deadline(self):
        # TCP: the 2 second connect deadline; TLS and WebSocket: the 10 second handshake bound.
        for name in ("tcp", "tls", "ws"):
            with self.subTest(listener=name):
                conn = mqttraw.Conn(("127.0.0.1", port(name)))
                self.assertTrue(conn.closed_within(20))
                conn.close()

    def test_keepalive_deadline(self):
        conn = mqttraw.Conn(("127.0.0.1", port("tcp")))
        conn.send(mqttraw.connect("ka", keepalive=1))
        self.assertEqual(conn.read()[0], 2)
        self.assertTrue(conn.closed_within(10))

    def test_bad_packets_close_only_their_connection(self):
        bystander = Paho("bystander")
        bystander.sub("bad/t", 0)
        cases = {
            "garbage": b"\xff\xfe\xfd\xfc" * 8,
            "five length bytes": b"\x10\xff\xff\xff\xff\x7f",
            "truncated then closed": mqttraw.connect("trunc")[:7],
            "connect then garbage": mqttraw.connect("g1") + b"\x00\x00\x00",
            "second connect": mqttraw.connect("g2") + mqttraw.connect("g2"),
            "bad utf-8 topic": mqttraw.connect("g3") + b"\x30\x05\x00\x02\xc3\x28\x00",
            "first packet not connect": b"\xc0\x00",
        }
        for name, data in cases.items():
            with self.subTest(case=name):
                conn = mqttraw.Conn(("127.0.0.1", port("tcp")))
                conn.send(data)
                if name == "truncated then closed":
                    conn.sock.shutdown(socket.SHUT_WR)
                self.assertTrue(conn.closed_within(15))
                conn.close()
        # Oversized: a packet over the broker's maximum packet size.
        conn = mqttraw.Conn(("127.0.0.1", port("tcp")))
        conn.send(mqttraw.connect("big"))
        conn.read()
        conn.send(mqttraw.publish("bad/t", b"x" * 300000))
        self.assertTrue(conn.closed_within(15))
        p = Paho("bad-pub")
        p.pub("bad/t", b"still here", 1)
        self.assertEqual(bystander.get().payload, b"still here")
        p.close()
        bystander.close()

    def test_thousand_clients(self):
        n = 1000
        conns = []
        for i in range(n):
            c = mqttraw.Conn(("127.0.0.1", port("tcp")))
            c.send(mqttraw.connect(f"many-{i}", version=4) +
                   mqttraw.subscribe(1, f"many/{i}", qos=0, version=4))
            conns.append(c)
        for c in conns:
            self.assertEqual(c.read(10)[0], 2)
            self.assertEqual(c.read(10)[0], 9)
        # Each client publishes to its neighbour's topic.
        for i, c in enumerate(conns):
            c.send(mqttraw.publish(f"many/{(i + 1) % n}", f"hi {i}".encode(), version=4))
        for i, c in enumerate(conns):
            t, _, body = c.read(15)
            self.assertEqual(t, 3)
            self.assertTrue(body.endswith(f"hi {(i - 1) % n}".encode()))
        for c in conns:
            c.close()

    def test_stalled_subscriber_is_bounded(self):
        slow = mqttraw.Conn(("127.0.0.1", port("tcp")), rcvbuf=4096)
        slow.send(mqttraw.connect("stalled", version=4) +
                  mqttraw.subscribe(1, "flood/t", version=4))
        self.assertEqual(slow.read()[0], 2)
        self.assertEqual(slow.read()[0], 9)
        before = stats()["messages_dropped"]
        rss_before = rss_kib()
        payload = b"z" * 1024
        pub = mqttraw.Conn(("127.0.0.1", port("tcp")))
        pub.send(mqttraw.connect("flooder", version=4))
        pub.read()
        chunk = mqttraw.publish("flood/t", payload, version=4) * 100
        for _ in range(500):  # 50,000 messages, 50 MB, which the slow peer never reads
            pub.send(chunk)
        pub.send(b"\xc0\x00")  # PINGREQ: the flood has been processed when PINGRESP returns
        self.assertEqual(pub.read(30)[0], 13)
        self.assertGreater(stats()["messages_dropped"], before)
        grown = rss_kib() - rss_before
        print(f"stalled subscriber: resident memory grew by {grown} KiB", file=sys.stderr)
        self.assertLess(grown, 256 * 1024)  # the flood is 50 MB; held copies are bounded
        self.assert_broker_alive()
        pub.close()
        slow.close()


    def test_qos1_publisher_of_the_load_tests_sees_every_puback(self):
        # The machine of the node's load tests (paho, an in-flight window of 16, TLS), its PUBACK
        # handling slowed while paho holds its message lock: every record is acknowledged once.
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e",
                              "qos1_publisher.py")
        slowed = ("import runpy, sys, time\n"
                  "import paho.mqtt.client as m\n"
                  "handle = m.Client._do_on_publish\n"
                  "m.Client._do_on_publish = lambda c, mid: (time.sleep(0.002), handle(c, mid))[1]\n"
                  "sys.argv = sys.argv[1:]\n"
                  "runpy.run_path(sys.argv[0], run_name='__main__')\n")
        n = 300
        p = subprocess.Popen(
            ["/usr/bin/python3", "-c", slowed, script, "--port", str(port("tls")), "--cert",
             os.path.join(TMP, "client.pem"), "--key", os.path.join(TMP, "client.key"), "--user",
             "m", "--id", "qos1-machine", "--topic", "load/m", "--count", str(n), "--timeout",
             "30"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            out, err = p.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
        acks = [l for l in out.splitlines() if l.startswith("ACK ")]
        self.assertEqual(sorted(acks, key=lambda l: int(l[4:])),
                         [f"ACK {i}" for i in range(n)], out[-2000:] + err[-2000:])
        self.assertEqual(p.returncode, 0, err[-2000:])


def main():
    global HARNESS, TMP, PROC
    HARNESS = sys.argv.pop(1)
    extra = []
    if len(sys.argv) > 1 and sys.argv[1] == "--blocking-pool":
        extra.append(sys.argv.pop(1))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    with tempfile.TemporaryDirectory() as d:
        TMP = d
        make_certs(d)
        with open(os.path.join(d, "broker.sock"), "w") as f:
            f.write("left over from an earlier run")
        PROC, addrs = start_harness(["--connect-deadline", "2", "--max-session-expiry", "604800",
                                     "--max-packet-size", "262144", "--max-writes-pending",
                                     "1000", *extra])
        B.update(addrs)
        try:
            prog = unittest.main(exit=False, verbosity=2)
            ok = prog.result.wasSuccessful()
            # Closing the broker disconnects its clients with "server shutting down".
            last = mqttraw.Conn(("127.0.0.1", port("tcp")))
            last.send(mqttraw.connect("last"))
            last.read()
            stop_harness(PROC)
            t, _, body = last.read(10)
            if (t, body[:1]) != (14, b"\x8b") or PROC.returncode != 0:
                print(f"close: got packet {t} {body!r}, harness exit {PROC.returncode}")
                ok = False
            else:
                print("close: clients disconnected with server shutting down: ok")
        finally:
            if PROC.poll() is None:
                stop_harness(PROC)
            if not ok:
                with open(os.path.join(d, "harness.log"), "rb") as f:
                    sys.stderr.write(f.read()[-4000:].decode(errors="replace"))
        sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
