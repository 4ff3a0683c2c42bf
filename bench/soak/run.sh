#!/bin/bash
# The soak: one real nerrad (release build) under a steady mixed load for minutes, its RSS over
# time and the slope of RSS after warm-up, then a clean stop.
#
#   bench/soak/run.sh <build dir> [minutes, default 30]
#
# The load, all on loopback:
#   - 4 machines on the TLS listener (client certificate, enrolled key), QoS 1 at 200 messages/s
#     each (mqtt_load, one connection each, _Metric records): PUBACK p50/p99 at the end;
#   - 2 local services publishing over the local HTTP API at 40 requests/s each;
#   - a local subscriber to everything (mosquitto_sub on the local MQTT listener);
#   - a scrape of /metrics every 5 s, a cursor /fetch (1,000 records) + /ack every 10 s;
#   - 50 abrupt connects a minute (a machine resetting its connection after CONNACK).
# Prints a sample every SAMPLE seconds (default 10), the RSS curve by minute, the slope after
# WARMUP minutes (default 5), the machines' and services' figures, the node's WARN lines and
# whether it stopped with status 0.
#
# NERRAD overrides the node binary (e.g. an older build to compare with); MEMORY_BUDGET sets
# `limits.memory_budget` in the node's configuration, LOG_LEVEL its `log_level` ("debug" logs the
# record store's memory figures after every memtable flush); KEEP=1 keeps the work directory; HEAPTRACK=1
# runs the node under heaptrack (the profile lands in the work directory).
set -euo pipefail
BUILD=${1:?build dir}
MINUTES=${2:-30}
SAMPLE=${SAMPLE:-10}
WARMUP=${WARMUP:-5}
SRC=$(cd "$(dirname "$0")/../.." && pwd)
NERRAD=${NERRAD:-$BUILD/src/nerrad/nerrad}
LOAD=$BUILD/bench/mqtt_load/mqtt_load
WORK=$(mktemp -d /tmp/nerra-soak.XXXXXX)
NODE=01JFZ8Q4M6V3N2W5X7Y9A0B1C2
TOKEN=soak-token
PIDS=()
NODE_PID=
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "$NODE_PID" ] && kill "$NODE_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  if [ "${KEEP:-0}" = 1 ]; then echo "work directory: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

{
  echo "ulid: $NODE"
  echo "data_dir: $WORK/data"
  echo "key_file: $WORK/node.key"
  echo "addr_file: $WORK/addr.json"
  echo "api: {addr: 127.0.0.1:0, local_addr: 127.0.0.1:0, token: $TOKEN}"
  echo "mqtt: {addr: 127.0.0.1:0}"
  echo "mqtt_local: {addr: 127.0.0.1:0}"
  echo "contracts: {bundle: $SRC/examples/contracts-bundle.json}"
  [ -n "${LOG_LEVEL:-}" ] && echo "log_level: $LOG_LEVEL"
  [ -n "${MEMORY_BUDGET:-}" ] && echo "limits: {memory_budget: $MEMORY_BUDGET}"
} >"$WORK/node.yaml"

if [ "${HEAPTRACK:-0}" = 1 ]; then
  heaptrack -o "$WORK/heaptrack.nerrad" "$NERRAD" "$WORK/node.yaml" 2>"$WORK/node.err" &
else
  "$NERRAD" "$WORK/node.yaml" 2>"$WORK/node.err" &
fi
NODE_PID=$!
for _ in $(seq 600); do [ -s "$WORK/addr.json" ] && break; sleep 0.1; done
[ -s "$WORK/addr.json" ] || { echo "node did not start:"; cat "$WORK/node.err"; exit 1; }
# Under heaptrack the node is a child of the wrapper.
PID=$NODE_PID
if [ "${HEAPTRACK:-0}" = 1 ]; then PID=$(pgrep -P "$NODE_PID" -n || echo "$NODE_PID"); fi
addr() { sed "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/" "$WORK/addr.json"; }
API=https://$(addr api)
LOCAL=$(addr api_local)
MQTT=$(addr mqtt)
MQTT_LOCAL=$(addr mqtt_local)
echo "node pid $PID: api $API local $LOCAL mqtt $MQTT mqtt_local $MQTT_LOCAL"

# Machines m0..m3 publish, m4 connects and vanishes; each at an element of its own.
ulid() { echo "01JG2M1AC41NE00000000000M$1"; }
for i in 0 1 2 3 4; do
  curl -sSk -H "X-Nerra-Token: $TOKEN" -o /dev/null \
    --data '{"topic":"nerra/v1/_SystemElement/'$NODE'/plant/line'$i'","payload":{"id":"el-line'$i'"}}' \
    "$API/publish"
  openssl genpkey -algorithm ed25519 -out "$WORK/m$i.key" 2>/dev/null
  openssl req -x509 -new -key "$WORK/m$i.key" -subj "/CN=m$i" -days 1 -out "$WORK/m$i.crt" \
    2>/dev/null
  PUB=$(openssl pkey -in "$WORK/m$i.key" -pubout -outform DER | tail -c 32 | od -An -tx1 |
    tr -d ' \n')
  curl -sSk -H "X-Nerra-Token: $TOKEN" -o /dev/null --fail \
    --data '{"ulid":"'"$(ulid $i)"'","kind":"external","pubkey":"'$PUB'","element":"el-line'$i'","grants":["write:el-line'$i'"]}' \
    "$API/enroll"
done

mosquitto_sub -h "${MQTT_LOCAL%:*}" -p "${MQTT_LOCAL##*:}" -u soak-sub -i soak-sub -q 1 \
  -t 'nerra/#' > >(wc -l >"$WORK/sub.count") &
PIDS+=($!)

SECONDS_TOTAL=$(awk -v m="$MINUTES" 'BEGIN { printf "%d", m * 60 }')
for i in 0 1 2 3; do
  "$LOAD" --host "${MQTT%:*}" --port "${MQTT##*:}" --tls --cert "$WORK/m$i.crt" \
    --key "$WORK/m$i.key" --v5 --username "$(ulid $i)" --client-prefix "m$i" \
    --topic-prefix "nerra/v1/_Metric/$NODE/plant/line$i/m" --message '{"v":1,"t":"TTTTTTTTTTTTTTTTTTT"}' \
    --scenario publish --qos 1 --clients 1 --rate 200 --threads 1 --warmup 5 \
    --duration "$SECONDS_TOTAL" >"$WORK/load$i.out" 2>"$WORK/load$i.err" &
  PIDS+=($!)
done

/usr/bin/python3 "$SRC/bench/soak/soak.py" --pid "$PID" --local "$LOCAL" --mqtt "$MQTT" \
  --node "$NODE" --churn-cert "$WORK/m4.crt" --churn-key "$WORK/m4.key" \
  --churn-user "$(ulid 4)" --minutes "$MINUTES" --warmup "$WARMUP" --sample "$SAMPLE"

echo "== machines (mqtt_load, TLS, QoS 1)"
for p in "${PIDS[@]:1}"; do wait "$p" || echo "a machine failed"; done
for i in 0 1 2 3; do
  sed -n 's/.*\(acked=[0-9]*\).*\(unacked=[0-9]*\).*\(acked_per_s=[0-9]*\).*\(ack_p50_ms=[0-9.]*\) \(ack_p99_ms=[0-9.]*\).*/m'$i' \1 \2 \3 \4 \5/p' \
    "$WORK/load$i.out"
  grep -v "connections ready" "$WORK/load$i.err" || true
done

echo "== stop"
curl -s "http://$LOCAL/metrics" | grep -E '^nerra_ingest_records_total\{stream="metrics"\}' || true
kill -TERM "$PID"
if wait "$NODE_PID"; then echo "node stopped: status 0"; else echo "node stopped: status $?"; fi
NODE_PID=
kill "${PIDS[0]}" 2>/dev/null || true
wait "${PIDS[0]}" 2>/dev/null || true
echo "subscriber deliveries: $(cat "$WORK/sub.count" 2>/dev/null || echo '?')"
echo "node WARN lines: $(grep -c 'WARN' "$WORK/node.err" || true)," \
  "of which \"mqtt transport error\": $(grep 'WARN' "$WORK/node.err" | grep -c 'mqtt transport error' || true)"
grep 'WARN\|ERROR' "$WORK/node.err" | sed 's/^/  /' | head -5 || true
