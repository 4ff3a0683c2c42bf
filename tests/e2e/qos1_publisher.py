#!/usr/bin/python3
# A machine publishing QoS 1 records as fast as its in-flight window allows, for the crash tests.
# It prints "ACK <i>" (flushed) for every record i whose PUBACK arrived, and ends on a disconnect,
# or after --count records or --timeout seconds, disconnecting itself ("LEFT"). Record i is the
# payload {"v":i} on --topic.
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
ap.add_argument("--topic", required=True)
ap.add_argument("--count", type=int, default=5000)
ap.add_argument("--timeout", type=float, default=60)
# Publishes sent without waiting for their PUBACKs: the broker reads them together.
ap.add_argument("--inflight", type=int, default=16)
a = ap.parse_args()

c = mqtt.Client(client_id=a.id, protocol=mqtt.MQTTv311)
c.username_pw_set(a.user)
c.tls_set(certfile=a.cert, keyfile=a.key, cert_reqs=ssl.CERT_NONE,
          tls_version=ssl.PROTOCOL_TLS_CLIENT)
c.tls_insecure_set(True)
c.max_inflight_messages_set(a.inflight)
# Records published and not yet acknowledged, by message id, and the ids whose PUBACK came before
# publish() returned them. paho runs on_publish holding its own message lock, and publish() takes
# that lock: `lock` is never held while calling into paho, or the two threads wait on each other.
pending = {}
early = set()
lock = threading.Lock()
done = threading.Event()


def on_connect(cl, ud, flags, rc):
    print("CONNACK", rc, flush=True)
    if rc != 0:
        done.set()


def acked(i):
    # One write per line, under `lock`: both threads report acknowledgements.
    sys.stdout.write("ACK %d\n" % i)
    sys.stdout.flush()


def on_publish(cl, ud, mid):
    with lock:
        i = pending.pop(mid, None)
        if i is None:
            early.add(mid)
        else:
            acked(i)


def on_disconnect(cl, ud, rc):
    done.set()


# paho 1.6.1 lets an error of a write on a TLS connection the node has just closed escape its
# network thread, which then ends without calling on_disconnect: that too is the end.
def closed_under_paho(args):
    if issubclass(args.exc_type, OSError):
        done.set()
        return
    threading.__excepthook__(args)


threading.excepthook = closed_under_paho


c.on_connect = on_connect
c.on_publish = on_publish
c.on_disconnect = on_disconnect
c.connect("127.0.0.1", a.port)
c.loop_start()
end = time.time() + a.timeout
for i in range(a.count):
    if done.is_set() or time.time() > end:
        break
    info = c.publish(a.topic, '{"v":%d}' % i, qos=1)
    if info.rc != mqtt.MQTT_ERR_SUCCESS and info.rc != mqtt.MQTT_ERR_NO_CONN:
        break
    with lock:
        if info.mid in early:
            early.discard(info.mid)
            acked(i)
        else:
            pending[info.mid] = i
    # Let the in-flight window bound the rate: wait while too much is unacknowledged.
    while not done.is_set() and time.time() < end:
        with lock:
            if len(pending) < 4 * a.inflight:
                break
        time.sleep(0.001)
deadline = time.time() + 5
while not done.is_set() and time.time() < deadline:
    with lock:
        if not pending:
            break
    time.sleep(0.01)
if not done.is_set():
    print("LEFT", flush=True)  # the machine ends its connection itself
c.disconnect()
c.loop_stop()
sys.exit(0)
