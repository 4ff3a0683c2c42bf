#!/bin/bash
# The MQTT load points side by side in one run: the record store's group commit at 16 writers
# (store_bench), then mqtt_load against a fresh broker_harness (the broker core without
# persistence), plain TCP and TLS with client certificates:
#   - 16 QoS 1 publishers as fast as their windows allow: messages/s, PUBACK p50/p99;
#   - the same at a steady 20,000 messages/s in all: PUBACK p50/p99;
#   - QoS 0 fan-out, 1 publisher to 8 subscribers: deliveries/s, unpaced and at 25,000
#     publishes/s (200,000 deliveries/s).
#
#   bench/mqtt_load/run.sh <build dir> [seconds per point, default 5]
#
# With TARGET_TCP=host:port and/or TARGET_TLS=host:port the same points run against that broker
# instead of a harness (the node's MQTT service); TARGET_CERT/TARGET_KEY are the client
# certificate for TLS, TARGET_ARGS more mqtt_load options (a topic prefix, a --message, a user
# name), TARGET_PID the broker's process for its CPU figures. LOAD_THREADS sets the generator's
# event loops (default 2).
set -euo pipefail
BUILD=${1:?build dir}
DUR=${2:-5}
HARNESS=$BUILD/bench/broker_harness/broker_harness
LOAD=$BUILD/bench/mqtt_load/mqtt_load
STORE=$BUILD/bench/store/store_bench
WORK=$(mktemp -d)
trap 'exec 3>&- 2>/dev/null || true; rm -rf "$WORK"' EXIT

for n in server client; do
  openssl genpkey -algorithm ed25519 -out "$WORK/$n.key" 2>/dev/null
  openssl req -x509 -new -key "$WORK/$n.key" -out "$WORK/$n.crt" -days 1 -subj "/CN=$n" \
    2>/dev/null
done

echo "== store_bench: synced appends, 16 writers"
"$STORE" --dir "$WORK" --seconds "$DUR" --rounds 1 --only "audit 16 writers x1" |
  grep -E '^(case|audit)'

TCP=${TARGET_TCP:-}
TLS=${TARGET_TLS:-}
CERT=${TARGET_CERT:-$WORK/client.crt}
KEY=${TARGET_KEY:-$WORK/client.key}
PID=${TARGET_PID:-}
THREADS=${LOAD_THREADS:-2}
read -r -a EXTRA <<<"${TARGET_ARGS:-}"
if [ -z "$TCP$TLS" ]; then
  echo "== broker_harness (no persistence, packets processed on the blocking pool)"
  OUT=$WORK/harness.out
  exec 3> >("$HARNESS" --tcp 127.0.0.1:0 --tls 127.0.0.1:0 --cert "$WORK/server.crt" \
    --key "$WORK/server.key" --blocking-pool >"$OUT" 2>/dev/null)
  for _ in $(seq 100); do grep -q ready "$OUT" && break; sleep 0.1; done
  TCP=$(awk '/^tcp /{print $2}' "$OUT")
  TLS=$(awk '/^tls /{print $2}' "$OUT")
  PID=$(pgrep -n -f "broker_harness --tcp 127.0.0.1:0 --tls" || true)
else
  echo "== target tcp=${TCP:-none} tls=${TLS:-none}"
fi

point() {  # <host:port> <tls: 0|1> <mqtt_load options...>
  local addr=$1 tls=$2
  shift 2
  [ -n "$addr" ] || return 0
  local args=(--host "${addr%:*}" --port "${addr##*:}" --duration "$DUR" --threads "$THREADS" "$@"
    "${EXTRA[@]}")
  [ "$tls" = 1 ] && args+=(--tls --cert "$CERT" --key "$KEY")
  [ -n "$PID" ] && args+=(--broker-pid "$PID")
  "$LOAD" "${args[@]}" || echo "point failed: $*"
}

for tls in 0 1; do
  addr=$TCP
  [ "$tls" = 1 ] && addr=$TLS
  point "$addr" "$tls" --scenario publish --qos 1 --clients 16
  point "$addr" "$tls" --scenario publish --qos 1 --clients 16 --rate 20000
done
point "$TCP" 0 --scenario fanout --qos 0 --clients 8
point "$TCP" 0 --scenario fanout --qos 0 --clients 8 --rate 25000
