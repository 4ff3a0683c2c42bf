#!/usr/bin/python3
# A machine taking its commands (paho-mqtt, MQTT 3.1.1 over TLS with its client certificate, a
# clean session): subscribes --filter at QoS 1, prints "SUBACK <code>" and then
# "CMD <correlation_id>" for every command received, flushed, and disconnects after the command
# --until, or after --timeout seconds ("TIMEOUT").
import argparse
import json
import ssl
import sys
import time

import paho.mqtt.client as mqtt

ap = argparse.ArgumentParser()
ap.add_argument("--port", type=int, required=True)
ap.add_argument("--cert", required=True)
ap.add_argument("--key", required=True)
ap.add_argument("--user", required=True)
ap.add_argument("--filter", required=True)
ap.add_argument("--until", required=True)
ap.add_argument("--timeout", type=float, default=60)
a = ap.parse_args()

c = mqtt.Client(client_id=a.user, protocol=mqtt.MQTTv311, clean_session=True)
c.username_pw_set(a.user)
c.tls_set(certfile=a.cert, keyfile=a.key, cert_reqs=ssl.CERT_NONE,
          tls_version=ssl.PROTOCOL_TLS_CLIENT)
c.tls_insecure_set(True)
state = {"done": False}


def out(*words):
    print(*words, flush=True)


def on_connect(cl, ud, flags, rc):
    if rc != 0:
        out("CONNACK", rc)
        state["done"] = True
        return
    cl.subscribe(a.filter, qos=1)


def on_subscribe(cl, ud, mid, granted):
    out("SUBACK", *granted)


def on_message(cl, ud, m):
    cid = json.loads(m.payload).get("correlation_id", "?")
    out("CMD", cid)
    if cid == a.until:
        cl.disconnect()


def on_disconnect(cl, ud, rc):
    state["done"] = True


c.on_connect = on_connect
c.on_subscribe = on_subscribe
c.on_message = on_message
c.on_disconnect = on_disconnect
c.connect("127.0.0.1", a.port, keepalive=30)
deadline = time.time() + a.timeout
while not state["done"] and time.time() < deadline:
    c.loop(timeout=0.05)
if not state["done"]:
    out("TIMEOUT")
sys.exit(0)
