#!/usr/bin/python3
# A device on paho that publishes --count records the node refuses (QoS 1, --refused-topic and
# --refused-payload), then one it takes (--topic, --payload), as a real device would: it sends
# without waiting, within paho's in-flight window. It prints, flushed:
#   "ACKED <n>"     the refused publishes acknowledged on the first connection
#   "CLOSED"        the node closed the first connection (MQTT 3.1.1: a refusal has no answer)
#   "OPEN"          the first connection stayed open (MQTT 5: every refusal was answered)
#   "VALID ACKED"   the valid record was acknowledged, after a new connection when closed
# and exits 0, or exits 1 with a reason when an answer does not come within --timeout seconds.
import argparse
import ssl
import sys
import threading
import time

import paho.mqtt.client as mqtt

ap = argparse.ArgumentParser()
ap.add_argument("--port", type=int, required=True)
ap.add_argument("--cert", required=True)
ap.add_argument("--key", required=True)
ap.add_argument("--user", required=True)
ap.add_argument("--id", required=True)
ap.add_argument("--v5", action="store_true")
ap.add_argument("--count", type=int, default=25)
ap.add_argument("--refused-topic", required=True)
ap.add_argument("--refused-payload", required=True)
ap.add_argument("--topic", required=True)
ap.add_argument("--payload", required=True)
ap.add_argument("--timeout", type=float, default=30)
a = ap.parse_args()


class Device:
    def __init__(self):
        proto = mqtt.MQTTv5 if a.v5 else mqtt.MQTTv311
        kw = {} if a.v5 else {"clean_session": True}
        self.c = mqtt.Client(client_id=a.id, protocol=proto, **kw)
        self.c.username_pw_set(a.user)
        self.c.tls_set(certfile=a.cert, keyfile=a.key, cert_reqs=ssl.CERT_NONE,
                       tls_version=ssl.PROTOCOL_TLS_CLIENT)
        self.c.tls_insecure_set(True)
        self.lock = threading.Lock()
        self.acked = set()
        self.connected = threading.Event()
        self.closed = threading.Event()
        self.c.on_connect = self.on_connect
        self.c.on_publish = self.on_publish
        self.c.on_disconnect = self.on_disconnect

    def on_connect(self, cl, ud, flags, rc, props=None):
        if rc == 0:
            self.connected.set()
        else:
            fail("CONNACK %s" % rc)

    def on_publish(self, cl, ud, mid):
        with self.lock:
            self.acked.add(mid)

    def on_disconnect(self, cl, ud, rc, props=None):
        self.closed.set()

    def start(self):
        self.c.connect("127.0.0.1", a.port, keepalive=60)
        self.c.loop_start()
        if not self.connected.wait(a.timeout):
            fail("no CONNACK")

    def acked_count(self, mids):
        with self.lock:
            return len(self.acked & set(mids))

    def stop(self):
        # paho would connect again by itself and resend what is unacknowledged; the device
        # decides what to send on its next connection.
        self.c.loop_stop()
        try:
            self.c.disconnect()
        except OSError:  # the node closed the connection already
            pass


# paho 1.6.1 lets an error of a write on a TLS connection the node has just closed (an SSL EOF)
# escape its network thread, which then ends without calling on_disconnect: that too is the node
# closing the connection.
devices = []


def closed_under_paho(args):
    if issubclass(args.exc_type, OSError) and devices:
        devices[-1].closed.set()
        return
    threading.__excepthook__(args)


threading.excepthook = closed_under_paho


def fail(why):
    print("FAIL", why, flush=True)
    sys.exit(1)


def until(cond):
    end = time.time() + a.timeout
    while time.time() < end:
        if cond():
            return True
        time.sleep(0.01)
    return False


d = Device()
devices.append(d)
d.start()
refused = [d.c.publish(a.refused_topic, a.refused_payload, qos=1).mid for _ in range(a.count)]
if a.v5:
    valid = d.c.publish(a.topic, a.payload, qos=1).mid
    if not until(lambda: d.acked_count(refused + [valid]) == a.count + 1 or d.closed.is_set()):
        fail("answers missing: %d of %d" % (d.acked_count(refused + [valid]), a.count + 1))
    print("ACKED", d.acked_count(refused), flush=True)
    print("CLOSED" if d.closed.is_set() else "OPEN", flush=True)
    if d.acked_count([valid]) == 1:
        print("VALID ACKED", flush=True)
    d.stop()
    sys.exit(0)

if not d.closed.wait(a.timeout):
    fail("the connection stayed open with %d refused publishes unanswered" % a.count)
print("ACKED", d.acked_count(refused), flush=True)
print("CLOSED", flush=True)
d.stop()
# The device connects again and sends its next record.
d = Device()
devices.append(d)
d.start()
valid = d.c.publish(a.topic, a.payload, qos=1).mid
if not until(lambda: d.acked_count([valid]) == 1):
    fail("the valid record was not acknowledged")
print("VALID ACKED", flush=True)
d.stop()
