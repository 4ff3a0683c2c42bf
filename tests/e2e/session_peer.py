#!/usr/bin/python3
# A subscriber that asks to keep its session between connections (paho-mqtt): MQTT 5 with clean
# start off and a session expiry, or MQTT 3.1.1 with clean session off. Prints one line per
# event, flushed:
#   CONNACK <rc> present=<0|1> expiry=<the CONNACK's session expiry interval, "-" when none>
#   SUBACK    MSG <payload>    DISCONNECTED    TIMEOUT
# --phase away: connects, subscribes --topic at QoS 1 and, once the SUBACK is in, disconnects
# normally. --phase back: connects, prints every message as it comes, subscribes --topic again
# (what a client does when its session was not kept) and ends at the message --until.
import argparse
import ssl
import sys
import time

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

ap = argparse.ArgumentParser()
ap.add_argument("--port", type=int, required=True)
ap.add_argument("--tls", action="store_true")
ap.add_argument("--user", required=True)
ap.add_argument("--password")
ap.add_argument("--id", required=True)
ap.add_argument("--version", choices=["5", "311"], required=True)
ap.add_argument("--topic", required=True)
ap.add_argument("--phase", choices=["away", "back"], required=True)
ap.add_argument("--until", default="")
ap.add_argument("--timeout", type=float, default=30)
a = ap.parse_args()


def out(*words):
    print(*words, flush=True)


v5 = a.version == "5"
if v5:
    c = mqtt.Client(client_id=a.id, protocol=mqtt.MQTTv5)
else:
    c = mqtt.Client(client_id=a.id, protocol=mqtt.MQTTv311, clean_session=False)
c.username_pw_set(a.user, a.password)
if a.tls:
    c.tls_set(cert_reqs=ssl.CERT_NONE, tls_version=ssl.PROTOCOL_TLS_CLIENT)
    c.tls_insecure_set(True)
state = {"done": False}


def code(rc):
    return rc.value if hasattr(rc, "value") else rc


def on_connect(cl, ud, flags, rc, props=None):
    expiry = getattr(props, "SessionExpiryInterval", None) if props is not None else None
    out("CONNACK", code(rc), "present=%d" % flags.get("session present", 0),
        "expiry=%s" % ("-" if expiry is None else expiry))
    if code(rc) != 0:
        state["done"] = True
        return
    cl.subscribe(a.topic, qos=1)


def on_subscribe(cl, ud, mid, granted, props=None):
    out("SUBACK", *[code(g) for g in granted])
    if a.phase == "away":
        cl.disconnect()


def on_message(cl, ud, m):
    payload = m.payload.decode(errors="replace")
    out("MSG", payload)
    if payload == a.until:
        cl.disconnect()


def on_disconnect(cl, ud, rc, props=None):
    out("DISCONNECTED")
    state["done"] = True


c.on_connect = on_connect
c.on_subscribe = on_subscribe
c.on_message = on_message
c.on_disconnect = on_disconnect
kw = {}
if v5:
    p = Properties(PacketTypes.CONNECT)
    p.SessionExpiryInterval = 600
    kw = {"clean_start": False, "properties": p}
c.connect("127.0.0.1", a.port, keepalive=30, **kw)
deadline = time.time() + a.timeout
while not state["done"] and time.time() < deadline:
    c.loop(timeout=0.05)
if not state["done"]:
    out("TIMEOUT")
sys.exit(0)
