#!/usr/bin/python3
"""The soak's driver: the local part of the mixed load and the node's RSS over time.

Run by bench/soak/run.sh, which starts the node, the machines (mqtt_load over TLS) and the local
subscriber. This script adds, for --minutes:
  - local HTTP services publishing _Metric records at a steady rate each (keep-alive);
  - a scrape of /metrics every 5 s;
  - a reader that fetches a page of the metrics stream through its cursor and acknowledges it,
    every 10 s;
  - abrupt connects: a machine that completes the TLS handshake and CONNECT, then resets the
    connection without DISCONNECT, evenly spread over each minute;
  - a sample of the node's RSS, open files and threads every --sample seconds.
It prints the samples as they come ("sample t_s=... rss_mib=..."), then the RSS curve by
minute, the slope of RSS over time after --warmup minutes (least squares, MiB per minute), and
the HTTP services' figures.
"""
import argparse
import http.client
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time

stop = threading.Event()
lock = threading.Lock()
stats = {"http_ok": 0, "http_err": 0, "http_lat": [], "scrapes": 0, "scrape_err": 0,
         "fetched": 0, "fetches": 0, "fetch_err": 0, "churn_ok": 0, "churn_err": 0}


def bump(key, n=1):
    with lock:
        stats[key] += n


def http_service(host, port, name, topic, rate):
    conn = http.client.HTTPConnection(host, port, timeout=30)
    period = 1.0 / rate
    due = time.monotonic()
    i = 0
    while not stop.is_set():
        due += period
        body = json.dumps({"topic": topic, "payload": {"v": i}})
        i += 1
        t0 = time.monotonic()
        try:
            conn.request("POST", "/publish", body, {"X-Nerra-Service": name})
            r = conn.getresponse()
            r.read()
            if r.status == 200:
                bump("http_ok")
                with lock:
                    stats["http_lat"].append(time.monotonic() - t0)
            else:
                bump("http_err")
        except (OSError, http.client.HTTPException):
            bump("http_err")
            conn.close()
            conn = http.client.HTTPConnection(host, port, timeout=30)
        wait = due - time.monotonic()
        if wait > 0:
            stop.wait(wait)


def scraper(host, port):
    conn = http.client.HTTPConnection(host, port, timeout=30)
    while not stop.wait(5):
        try:
            conn.request("GET", "/metrics")
            r = conn.getresponse()
            r.read()
            bump("scrapes" if r.status == 200 else "scrape_err")
        except (OSError, http.client.HTTPException):
            bump("scrape_err")
            conn.close()
            conn = http.client.HTTPConnection(host, port, timeout=30)


def reader(host, port, name):
    conn = http.client.HTTPConnection(host, port, timeout=30)
    cursor = "c/%s/main" % name
    hdr = {"X-Nerra-Service": name}
    while not stop.wait(10):
        try:
            conn.request("GET", "/fetch?stream=metrics&max=1000&cursor=" + cursor, headers=hdr)
            r = conn.getresponse()
            page = json.loads(r.read())
            if r.status != 200:
                bump("fetch_err")
                continue
            recs = page["records"]
            if recs:
                ack = json.dumps({"cursor": cursor, "stream": "metrics",
                                  "offset": recs[-1]["offset"]})
                conn.request("POST", "/ack", ack, hdr)
                r = conn.getresponse()
                r.read()
                if r.status != 200:
                    bump("fetch_err")
                    continue
            bump("fetches")
            bump("fetched", len(recs))
        except (OSError, http.client.HTTPException, ValueError, KeyError):
            bump("fetch_err")
            conn.close()
            conn = http.client.HTTPConnection(host, port, timeout=30)


def mqtt_string(s):
    b = s.encode()
    return struct.pack(">H", len(b)) + b


def connect_packet(client_id, user):
    var = mqtt_string("MQTT") + bytes([4, 0x82]) + struct.pack(">H", 60)
    body = var + mqtt_string(client_id) + mqtt_string(user)
    return bytes([0x10, len(body)]) + body


def churner(host, port, cert, key, user, per_minute):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.load_cert_chain(cert, key)
    period = 60.0 / per_minute
    n = 0
    while not stop.wait(period):
        n += 1
        try:
            s = ctx.wrap_socket(socket.create_connection((host, port), timeout=10))
            s.sendall(connect_packet("churn-%d" % n, user))
            ack = s.recv(4)
            # Gone without DISCONNECT or close_notify: the connection is reset.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
            bump("churn_ok" if len(ack) == 4 and ack[3] == 0 else "churn_err")
        except OSError:
            bump("churn_err")


def proc_sample(pid):
    rss = anon = 0
    threads = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) / 1024.0
            elif line.startswith("RssAnon:"):
                anon = int(line.split()[1]) / 1024.0
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    fds = len(os.listdir("/proc/%d/fd" % pid))
    return rss, anon, fds, threads


def slope(points):
    n = len(points)
    if n < 2:
        return 0.0
    mx = sum(p[0] for p in points) / n
    my = sum(p[1] for p in points) / n
    sxx = sum((p[0] - mx) ** 2 for p in points)
    sxy = sum((p[0] - mx) * (p[1] - my) for p in points)
    return sxy / sxx if sxx > 0 else 0.0


def pct(xs, q):
    if not xs:
        return 0.0
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(q * len(xs)))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--local", required=True, help="local HTTP API host:port")
    ap.add_argument("--mqtt", required=True, help="machine MQTT (TLS) host:port")
    ap.add_argument("--node", required=True)
    ap.add_argument("--churn-cert", required=True)
    ap.add_argument("--churn-key", required=True)
    ap.add_argument("--churn-user", required=True)
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--warmup", type=float, default=5, help="minutes left out of the slope")
    ap.add_argument("--sample", type=float, default=10)
    ap.add_argument("--services", type=int, default=2)
    ap.add_argument("--service-rate", type=float, default=40)
    ap.add_argument("--churn-per-minute", type=int, default=50)
    a = ap.parse_args()
    lhost, lport = a.local.rsplit(":", 1)
    mhost, mport = a.mqtt.rsplit(":", 1)

    threads = []
    for i in range(a.services):
        topic = "nerra/v1/_Metric/%s/plant/svc%d/m" % (a.node, i)
        threads.append(threading.Thread(
            target=http_service, args=(lhost, int(lport), "soak-svc%d" % i, topic,
                                       a.service_rate)))
    threads.append(threading.Thread(target=scraper, args=(lhost, int(lport))))
    threads.append(threading.Thread(target=reader, args=(lhost, int(lport), "soak-reader")))
    threads.append(threading.Thread(
        target=churner, args=(mhost, int(mport), a.churn_cert, a.churn_key, a.churn_user,
                              a.churn_per_minute)))
    for t in threads:
        t.start()

    samples = []  # (minutes, rss MiB)
    start = time.monotonic()
    end = start + a.minutes * 60
    try:
        while True:
            now = time.monotonic()
            try:
                rss, anon, fds, nthreads = proc_sample(a.pid)
            except OSError:
                print("node gone", flush=True)
                break
            t = (now - start) / 60.0
            samples.append((t, rss, anon))
            with lock:
                ok, err = stats["http_ok"], stats["http_err"]
            print("sample t_s=%.0f rss_mib=%.1f anon_mib=%.1f fds=%d threads=%d http_ok=%d "
                  "http_err=%d" % (t * 60, rss, anon, fds, nthreads, ok, err), flush=True)
            if now >= end:
                break
            time.sleep(min(a.sample, max(0.0, end - time.monotonic())))
    finally:
        stop.set()
        for t in threads:
            t.join()

    print("== RSS by minute (MiB)")
    curve = []
    for m in range(0, int(a.minutes) + 1):
        near = [s for s in samples if abs(s[0] - m) <= a.sample / 120.0 + 1e-9]
        if near:
            curve.append("%d:%.0f" % (m, near[0][1]))
    print(" ".join(curve))
    after = [s for s in samples if s[0] >= a.warmup]
    rss_after = [s[1] for s in after]
    print("rss_start_mib=%.1f rss_end_mib=%.1f rss_max_mib=%.1f"
          % (samples[0][1], samples[-1][1], max(s[1] for s in samples)))
    if rss_after:
        # The slope of RSS, and of its anonymous part (heap, caches, stacks: the file-backed
        # rest is code and libraries paged in as they run).
        print("after_warmup_min=%.0f slope_mib_per_min=%.3f anon_slope_mib_per_min=%.3f "
              "rss_min_mib=%.1f rss_max_mib=%.1f"
              % (a.warmup, slope([(s[0], s[1]) for s in after]),
                 slope([(s[0], s[2]) for s in after]), min(rss_after), max(rss_after)))
    lat = stats["http_lat"]
    print("http_ok=%d http_err=%d http_p50_ms=%.2f http_p99_ms=%.2f scrapes=%d scrape_err=%d "
          "fetches=%d fetched=%d fetch_err=%d churn_ok=%d churn_err=%d"
          % (stats["http_ok"], stats["http_err"], pct(lat, 0.5) * 1e3, pct(lat, 0.99) * 1e3,
             stats["scrapes"], stats["scrape_err"], stats["fetches"], stats["fetched"],
             stats["fetch_err"], stats["churn_ok"], stats["churn_err"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
