#!/usr/bin/python3
# Test peer for the replication fault runs: publishes numbered records over one keep-alive
# connection, and lists the records of a stream under a topic prefix.
#
#   repl_client.py publish URL HEADER TOPIC PAYLOAD FROM TO OUT [RATE]
#       POST /publish of TOPIC with PAYLOAD ("N" replaced by the number) for FROM..TO; each
#       answer is appended to OUT as "seq status offset", flushed, so the caller can follow;
#       a 429 (over the node's request rate) is sent again after its Retry-After; stops at the
#       first connection failure (the node was killed). With RATE, at most RATE records a second
#       (on a fixed schedule from the first).
#   repl_client.py fetch URL HEADER STREAM PREFIX [MATCH]
#       every record of STREAM whose topic starts with PREFIX (and, when MATCH is a JSON object,
#       whose payload holds its members, nested objects compared member by member), as
#       "offset origin_offset seq" lines (seq: the payload's "seq"), read with a fresh cursor of
#       its own.
import http.client
import json
import ssl
import sys
import time
import urllib.parse


def connect(url):
    u = urllib.parse.urlsplit(url)
    if u.scheme == "https":
        return http.client.HTTPSConnection(u.netloc, timeout=30,
                                           context=ssl._create_unverified_context())
    return http.client.HTTPConnection(u.netloc, timeout=30)


def headers(h):
    name, value = h.split(":", 1)
    return {name.strip(): value.strip(), "Content-Type": "application/json"}


def retry_after(r):
    """Sleeps the whole seconds a 429's Retry-After names; a 429 without one is a fault."""
    value = r.getheader("Retry-After", "")
    if not value.isdigit() or not 1 <= int(value) <= 60:
        sys.exit("429 without a sane Retry-After: %r" % value)
    time.sleep(int(value))


def publish(url, header, topic, payload, first, last, out, rate="0"):
    c = connect(url)
    every = 1.0 / float(rate) if float(rate) > 0 else 0
    start = time.monotonic()
    with open(out, "a") as f:
        for i in range(int(first), int(last) + 1):
            if every:
                time.sleep(max(0.0, start + (i - int(first)) * every - time.monotonic()))
            body = json.dumps({"topic": topic, "payload": json.loads(payload.replace("N", str(i)))})
            while True:
                try:
                    c.request("POST", "/publish", body, headers(header))
                    r = c.getresponse()
                    answer = r.read()
                except (OSError, http.client.HTTPException) as e:
                    f.write("%d failed 0 %r\n" % (i, e))
                    return
                # Over the node's request rate: nothing was stored, so the record is sent again
                # once the wait the node names is over.
                if r.status != 429:
                    break
                retry_after(r)
            offset = json.loads(answer).get("offset", 0) if r.status == 200 else 0
            f.write("%d %d %d%s\n" % (i, r.status, offset, "" if r.status == 200 else " " + answer.decode()))
            f.flush()


def holds(value, want):
    if isinstance(want, dict):
        return isinstance(value, dict) and all(k in value and holds(value[k], v)
                                               for k, v in want.items())
    return value == want


def fetch(url, header, stream, prefix, match=""):
    want = json.loads(match) if match else None
    c = connect(url)
    cursor = "check-%d" % time.monotonic_ns()
    start = 0
    while True:
        q = urllib.parse.urlencode({"stream": stream, "cursor": cursor, "max": 1000})
        while True:
            c.request("GET", "/fetch?" + q, headers=headers(header))
            r = c.getresponse()
            page = json.loads(r.read())
            if r.status != 429:
                break
            retry_after(r)
        if r.status != 200:
            sys.exit("fetch: %d %s" % (r.status, page))
        for rec in page["records"]:
            if rec["topic"].startswith(prefix) and (want is None or holds(rec["payload"], want)):
                seq = rec["payload"].get("seq", 0) if isinstance(rec["payload"], dict) else 0
                print(rec["offset"], rec["origin_offset"], seq)
        if page["next"] == start:
            return
        start = page["next"]
        body = json.dumps({"cursor": cursor, "stream": stream, "offset": page["next"] - 1})
        while True:
            c.request("POST", "/ack", body, headers(header))
            r = c.getresponse()
            r.read()
            if r.status != 429:
                break
            retry_after(r)


if __name__ == "__main__":
    {"publish": publish, "fetch": fetch}[sys.argv[1]](*sys.argv[2:])
