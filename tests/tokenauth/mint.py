#!/usr/bin/python3
# Keys and tokens for the token-verifier tests, made by an independent JWS implementation
# (PyJWT over python3-cryptography).
#
# stdin:  {"tokens": [{"name": ..., "alg": "RS256"|"ES256"|"HS256", "key": "r1",
#                      "kid": "r1" (absent: no kid header), "claims": {...}}]}
# stdout: {"jwks": {"r1": {jwk}, ...}, "tokens": {"name": "header.payload.signature", ...}}
# Keys: r1, r2 (RSA 2048), weak (RSA 1024), e1, e2 (P-256), p384 (P-384).
import json
import sys

import jwt
from cryptography.hazmat.primitives.asymmetric import ec, rsa

req = json.load(sys.stdin)
keys = {
    "r1": rsa.generate_private_key(65537, 2048),
    "r2": rsa.generate_private_key(65537, 2048),
    "weak": rsa.generate_private_key(65537, 1024),
    "e1": ec.generate_private_key(ec.SECP256R1()),
    "e2": ec.generate_private_key(ec.SECP256R1()),
    "p384": ec.generate_private_key(ec.SECP384R1()),
}

jwks = {}
for kid, key in keys.items():
    alg = jwt.algorithms.RSAAlgorithm if kid.startswith(("r", "w")) else jwt.algorithms.ECAlgorithm
    jwk = json.loads(alg.to_jwk(key.public_key()))
    jwk["kid"] = kid
    jwk["use"] = "sig"
    jwks[kid] = jwk

tokens = {}
for want in req["tokens"]:
    headers = {"kid": want["kid"]} if "kid" in want else None
    if want["alg"] == "HS256":
        signing_key = "a shared secret of thirty-two bytes!"
    else:
        signing_key = keys[want["key"]]
    tokens[want["name"]] = jwt.encode(want["claims"], signing_key, algorithm=want["alg"],
                                      headers=headers)

json.dump({"jwks": jwks, "tokens": tokens}, sys.stdout)
