#!/usr/bin/python3
# A real MQTT client (paho-mqtt) for the service tests. It connects, optionally subscribes and
# publishes, and prints one line per event, flushed:
#   CONNACK <rc>          SUBACK <code> <code> ...      PUBACK <mid>
#   MSG <topic> <payload> DISCONNECT <rc>                TIMEOUT
# It ends after --count messages, on a disconnect, or after --timeout seconds.
import argparse
import ssl
import sys
import time

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

ap = argparse.ArgumentParser()
ap.add_argument("--port", type=int, required=True)
ap.add_argument("--transport", default="tcp")
ap.add_argument("--tls", action="store_true")
ap.add_argument("--cert")
ap.add_argument("--key")
ap.add_argument("--id", default="peer")
ap.add_argument("--user")
ap.add_argument("--password")
ap.add_argument("--v5", action="store_true")
ap.add_argument("--prop", action="append", default=[], help="CONNECT user property k=v")
ap.add_argument("--sub", action="append", default=[])
ap.add_argument("--pub")
ap.add_argument("--msg", default="")
ap.add_argument("--qos", type=int, default=1)
ap.add_argument("--count", type=int, default=0)
ap.add_argument("--timeout", type=float, default=10)
ap.add_argument("--ready", help="a file created once the SUBACK has arrived")
ap.add_argument("--exit-after-suback", action="store_true")
a = ap.parse_args()


def out(*words):
    print(*words, flush=True)


proto = mqtt.MQTTv5 if a.v5 else mqtt.MQTTv311
c = mqtt.Client(client_id=a.id, protocol=proto, transport=a.transport)
if a.user is not None:
    c.username_pw_set(a.user, a.password)
if a.tls:
    c.tls_set(certfile=a.cert, keyfile=a.key, cert_reqs=ssl.CERT_NONE,
              tls_version=ssl.PROTOCOL_TLS_CLIENT)
    c.tls_insecure_set(True)
state = {"msgs": 0, "done": False}


def on_connect(cl, ud, flags, rc, props=None):
    out("CONNACK", int(rc) if not hasattr(rc, "value") else rc.value)
    if (rc.value if hasattr(rc, "value") else rc) != 0:
        state["done"] = True
        return
    for f in a.sub:
        cl.subscribe(f, qos=1)
    if a.pub:
        cl.publish(a.pub, a.msg, qos=a.qos)


def on_subscribe(cl, ud, mid, granted, props=None):
    codes = [g.value if hasattr(g, "value") else g for g in granted]
    out("SUBACK", *codes)
    if a.ready:
        open(a.ready, "w").close()
    if a.exit_after_suback:
        state["done"] = True


def on_publish(cl, ud, mid):
    out("PUBACK", mid)
    if not a.sub and not a.count:
        state["done"] = True


def on_message(cl, ud, m):
    out("MSG", m.topic, m.payload.decode(errors="replace"))
    state["msgs"] += 1
    if a.count and state["msgs"] >= a.count:
        state["done"] = True


def on_disconnect(cl, ud, rc, props=None):
    out("DISCONNECT", rc.value if hasattr(rc, "value") else rc)
    state["done"] = True


c.on_connect = on_connect
c.on_subscribe = on_subscribe
c.on_publish = on_publish
c.on_message = on_message
c.on_disconnect = on_disconnect
kw = {}
if a.v5 and a.prop:
    p = Properties(PacketTypes.CONNECT)
    p.UserProperty = [tuple(kv.split("=", 1)) for kv in a.prop]
    kw["properties"] = p
c.connect("127.0.0.1", a.port, keepalive=30, **kw)
deadline = time.time() + a.timeout
while not state["done"] and time.time() < deadline:
    c.loop(timeout=0.05)
if not state["done"]:
    out("TIMEOUT")
sys.exit(0)
