#!/usr/bin/python3
# Sends one request text whole over one connection and reads until the server closes it.
#
#   one_connection.py PORT plain|tls 'POST /x HTTP/1.1\r\nHost: x\r\n\r\n'
#
# The request is given with Python escapes (\r, \n, \x00). Prints the statuses of the answers in
# order, then "closed" (the server closed), "reset" or "open" (nothing more came for 5 s), then
# "keep" when an answer lacks "Connection: close".
import re
import socket
import ssl
import sys

port, tls, raw = int(sys.argv[1]), sys.argv[2] == "tls", sys.argv[3]
s = socket.create_connection(("127.0.0.1", port), 20)
if tls:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    s = ctx.wrap_socket(s)
s.settimeout(5)
s.sendall(raw.encode().decode("unicode_escape").encode("latin-1"))
data, state = b"", "open"
try:
    while True:
        got = s.recv(65536)
        if not got:
            state = "closed"
            break
        data += got
except socket.timeout:
    pass
except (ConnectionResetError, ssl.SSLError):
    state = "reset"
heads = [h for h in re.split(rb"(?=HTTP/1\.1 \d{3} )", data) if h]
out = [h[9:12].decode() for h in heads] + [state]
if any(b"connection: close" not in h.lower() for h in heads):
    out.append("keep")
print(" ".join(out))
