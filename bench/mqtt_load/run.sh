#!/bin/bash
# The MQTT load points side by side in one run:
#   1. the record store's group commit at 16 writers (store_bench: audit and _Metric records);
#   2. mqtt_load against broker_harness, the broker core without persistence, packets processed
#      on the blocking pool as the node does;
#   3. when it was built (it needs the MQTT service), mqtt_load against mqtt_service_harness, the
#      node's MQTT service with its record store: every publish is ingested, synced, before its
#      PUBACK. Machines on the TLS listener (client certificate, enrolled key), the local service
#      on the local listener; payloads are _Metric records.
# Points, on plain TCP (the local listener for the service) and TLS with a client certificate:
#   - 16 QoS 1 publishers as fast as their windows allow: messages/s, PUBACK p50/p99;
#   - the same at a steady 20,000 messages/s in all (and, for the service, at $LOW_RATE);
#   - QoS 0 fan-out, 1 publisher to 8 subscribers: deliveries/s, at 25,000 publishes/s (200,000
#     deliveries/s) and unpaced (for the service: a QoS 1 publisher, unpaced).
#
#   bench/mqtt_load/run.sh <build dir> [seconds per point, default 5]
#
# LOAD_THREADS sets the generator's event loops (default 2); LOW_RATE the service's sustainable
# steady rate (default 2000).
set -euo pipefail
BUILD=${1:?build dir}
DUR=${2:-5}
THREADS=${LOAD_THREADS:-2}
LOW_RATE=${LOW_RATE:-2000}
DIR=$BUILD/bench
LOAD=$DIR/mqtt_load/mqtt_load
SERVICE=$DIR/mqtt_load/mqtt_service_harness
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

for n in server client; do
  openssl genpkey -algorithm ed25519 -out "$WORK/$n.key" 2>/dev/null
  openssl req -x509 -new -key "$WORK/$n.key" -out "$WORK/$n.crt" -days 1 -subj "/CN=$n" \
    2>/dev/null
done
TLSARGS=(--tls --cert "$WORK/client.crt" --key "$WORK/client.key")

# Starts a server that prints "ready" once listening and runs while its standard input is open;
# sets SPID (its process) and SOUT (its output file).
start() {  # <name> <command...>
  local name=$1
  shift
  SOUT=$WORK/$name.out
  mkfifo "$WORK/$name.in"
  "$@" <"$WORK/$name.in" >"$SOUT" 2>"$WORK/$name.err" &
  SPID=$!
  PIDS+=("$SPID")
  exec {fd}>"$WORK/$name.in"  # held open until the script ends
  for _ in $(seq 200); do grep -q ready "$SOUT" && return 0; sleep 0.05; done
  echo "$name did not start:" >&2
  cat "$WORK/$name.err" >&2
  return 1
}
field() { awk -v k="$1" '$1 == k {print $2}' "$SOUT"; }

point() {  # <host:port> <mqtt_load options...>
  local addr=$1
  shift
  "$LOAD" --host "${addr%:*}" --port "${addr##*:}" --duration "$DUR" --threads "$THREADS" \
    --broker-pid "$SPID" "$@" || echo "point failed: $*"
}

echo "== store_bench: synced appends, 16 writers"
"$DIR/store/store_bench" --dir "$WORK" --seconds "$DUR" --rounds 1 --only "16 writers x1" |
  grep -E '^(case|audit|metric)'

echo "== broker_harness (no persistence)"
start harness "$DIR/broker_harness/broker_harness" --tcp 127.0.0.1:0 --tls 127.0.0.1:0 \
  --cert "$WORK/server.crt" --key "$WORK/server.key" --blocking-pool
TCP=$(field tcp)
TLS=$(field tls)
for rate in 0 20000; do
  point "$TCP" --scenario publish --qos 1 --clients 16 --rate "$rate"
  point "$TLS" "${TLSARGS[@]}" --scenario publish --qos 1 --clients 16 --rate "$rate"
done
point "$TCP" --scenario fanout --qos 0 --clients 8 --rate 25000
point "$TCP" --scenario fanout --qos 0 --clients 8

[ -x "$SERVICE" ] || exit 0
echo "== mqtt_service_harness (the MQTT service, durable)"
mkdir "$WORK/data"
start service "$SERVICE" --data "$WORK/data" --client-cert "$WORK/client.crt"
TLS=$(field tls)
LOCAL=$(field local)
TOPICS=nerra/v1/_Metric/$(field node)/bench
MSG='{"v":1,"t":"TTTTTTTTTTTTTTTTTTT"}'
MACHINE=(--v5 --username "$(field machine)" --topic-prefix "$TOPICS/tls" --message "$MSG")
LOCALSVC=(--v5 --username "$(field service)" --topic-prefix "$TOPICS/local" --message "$MSG")
for rate in 0 20000 "$LOW_RATE"; do
  point "$LOCAL" "${LOCALSVC[@]}" --scenario publish --qos 1 --clients 16 --rate "$rate"
  point "$TLS" "${TLSARGS[@]}" "${MACHINE[@]}" --scenario publish --qos 1 --clients 16 \
    --rate "$rate"
done
# Every publish waits for its synced append, so the publisher is QoS 1: a QoS 0 one would only
# fill the socket buffers with messages the later points would still be waiting behind.
point "$LOCAL" "${LOCALSVC[@]}" --scenario fanout --qos 0 --pub-qos 1 --clients 8
