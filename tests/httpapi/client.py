#!/usr/bin/python3
# Sends requests to the local HTTP listener with Python's http.client, one connection each, and
# prints the answers.
#
# stdin:  {"port": N, "requests": [{"method", "path", "headers": {...},
#          "body": text, "fill": {"prefix", "byte", "count", "suffix"}, "chunked": bool}]}
#         ("fill" builds a large body: prefix + byte * count + suffix)
# stdout: [{"status": N, "headers": {lower-case name: value}, "body": text}]
#         (a request the server cut off answers {"status": 0, "error": text})
import http.client
import json
import sys

req = json.load(sys.stdin)
out = []
for r in req["requests"]:
    body = r.get("body")
    if "fill" in r:
        f = r["fill"]
        body = f.get("prefix", "") + f["byte"] * f["count"] + f.get("suffix", "")
    data = body.encode("utf-8", "surrogateescape") if body is not None else None
    conn = http.client.HTTPConnection("127.0.0.1", req["port"], timeout=30)
    try:
        if r.get("chunked"):
            chunks = [data[i:i + 1000] for i in range(0, len(data), 1000)]
            conn.request(r["method"], r["path"], body=iter(chunks), headers=r.get("headers", {}),
                         encode_chunked=True)
        else:
            conn.request(r["method"], r["path"], body=data, headers=r.get("headers", {}))
        resp = conn.getresponse()
        text = resp.read().decode("utf-8", "replace")
        out.append({"status": resp.status,
                    "headers": {k.lower(): v for k, v in resp.getheaders()},
                    "body": text})
    except (OSError, http.client.HTTPException) as e:
        out.append({"status": 0, "error": repr(e)})
    finally:
        conn.close()
json.dump(out, sys.stdout)
