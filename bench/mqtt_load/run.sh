#!/bin/bash
# The MQTT load points side by side in one run:
#   0. what this machine charges any server for a message at a steady rate, before any work
#      of its own (wake_bench): a thread's wake from a timed sleep, from a futex, and one small
#      message over loopback TCP to a server asleep in epoll_wait, answered to a sleeping client,
#      at 5,000/s (what each of four threads sharing 20,000/s would see) and 1,250/s (one of 16
#      publishers).
#   1. the record store's group commit at 16 writers (store_bench: audit and _Metric records);
#   2. mqtt_load against broker_harness, the broker core without persistence, packets processed
#      on the blocking pool as the node does;
#   3. when it was built (it needs the MQTT service), mqtt_load against mqtt_service_harness, the
#      node's MQTT service with its record store: every publish is ingested, synced, before its
#      PUBACK. Machines on the TLS listener (client certificate, enrolled key), the local service
#      on the local listener; payloads are _Metric records.
# Points, on plain TCP (the local listener for the service) and TLS with a client certificate:
#   - 16 QoS 1 publishers as fast as their windows allow: messages/s, PUBACK p50/p99;
#   - the same at a steady 20,000 messages/s in all (and, for the service, at $LOW_RATE; the
#     service's steady points come before its unpaced ones, and 20,000/s once more right after
#     them, on the store they filled);
#   - QoS 0 fan-out, 1 publisher to 8 subscribers: deliveries/s, at 25,000 publishes/s (200,000
#     deliveries/s) and unpaced (for the service: a QoS 1 publisher, unpaced).
#
#   4. the real nerrad (the release binary of the same build, the example contracts bundle), its
#      local and TLS listeners: the same steady and unpaced QoS 1 points, and 100 idle
#      connections;
#   5. when api_bench was built, POST /publish on the local HTTP listener, 16 connections.
#
# Every point against a server prints, beside its rate, what a message cost the server: CPU
# microseconds and voluntary context switches per message (broker_cpu_us_per_msg,
# broker_vcsw_per_msg), listed together at the end.
# The last section prints every ratio the node is held to, from this one run.
#
#   bench/mqtt_load/run.sh <build dir> [seconds per point, default 5]
#
# SECTIONS names the sections to run (default "floor store harness service nerrad api"); the
# ratios of the sections left out print as 0 or n/a. LOAD_THREADS sets the generator's event
# loops (default 2); LOW_RATE the service's sustainable steady rate (default 2000);
# SERVICE_WINDOW the QoS 1 publishers' in-flight window against the service (default 1024, the
# receive maximum it grants: the publishes a client has in flight are what a group commit carries
# together).
set -euo pipefail
BUILD=${1:?build dir}
DUR=${2:-5}
THREADS=${LOAD_THREADS:-2}
LOW_RATE=${LOW_RATE:-2000}
SERVICE_WINDOW=${SERVICE_WINDOW:-1024}
SECTIONS=" ${SECTIONS:-floor store harness service nerrad api} "
on() { [[ $SECTIONS == *" $1 "* ]]; }
DIR=$BUILD/bench
LOAD=$DIR/mqtt_load/mqtt_load
SERVICE=$DIR/mqtt_load/mqtt_service_harness
WORK=$(mktemp -d)
mkdir "$WORK/points"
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
# Waits (a minute at most) until a process has used under 2% of a core for a whole second.
settle() {  # <pid>
  local ticks=$(getconf CLK_TCK) a b
  for _ in $(seq 60); do
    a=$(awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null) || return 0
    sleep 1
    b=$(awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null) || return 0
    [ $((b - a)) -le $((ticks / 50)) ] && return 0
  done
}

point() {  # <label> <host:port> <mqtt_load options...>; the output is kept under the label
  local label=$1 addr=$2
  shift 2
  "$LOAD" --host "${addr%:*}" --port "${addr##*:}" --duration "$DUR" --threads "$THREADS" \
    --broker-pid "$SPID" "$@" | tee "$WORK/points/$label" || echo "point failed: $*"
}
# A figure of a point: the value of key=value in its output (0 when missing).
val() {  # <label> <key>
  local v
  v=$(grep -o "\b$2=[0-9.]*" "$WORK/points/$1" 2>/dev/null | head -1 | cut -d= -f2)
  echo "${v:-0}"
}

MSG='{"v":1,"t":"TTTTTTTTTTTTTTTTTTT"}'
# The durable publish points of a node, <label prefix>_local_* and _tls_*, as the local service
# LOCALSVC and the machine MACHINE: the steady points first, on a store that only they have
# written to; then the unpaced ones; then 20,000/s again on the store the unpaced points have
# just filled, while it still flushes and compacts what they wrote.
durable_points() {  # <label prefix> <local host:port> <tls host:port>
  local p=$1 local_addr=$2 tls_addr=$3 rate
  for rate in "$LOW_RATE" 20000 0; do
    point "${p}_local_$rate" "$local_addr" "${LOCALSVC[@]}" --scenario publish --qos 1 \
      --clients 16 --rate "$rate" --window "$SERVICE_WINDOW"
    point "${p}_tls_$rate" "$tls_addr" "${TLSARGS[@]}" "${MACHINE[@]}" --scenario publish \
      --qos 1 --clients 16 --rate "$rate" --window "$SERVICE_WINDOW"
  done
  point "${p}_local_after" "$local_addr" "${LOCALSVC[@]}" --scenario publish --qos 1 \
    --clients 16 --rate 20000 --window "$SERVICE_WINDOW"
}

if [ -x "$DIR/wake/wake_bench" ] && on floor; then
echo "== wake_bench: the machine's floor for a message alone (CPU us per message, per thread)"
for rate in 5000 1250; do "$DIR/wake/wake_bench" --seconds 2 --rate "$rate"; done |
  tee "$WORK/floor"
fi

touch "$WORK/points/store"
if on store; then
echo "== store_bench: synced appends, 16 writers, and one writer of batches of 100"
for only in "16 writers x1" "1 writer x100"; do
  "$DIR/store/store_bench" --dir "$WORK" --seconds "$DUR" --rounds 1 --only "$only" |
    grep -E '^(case|audit|metric)'
done | tee "$WORK/points/store"
fi

if on harness; then
echo "== broker_harness (no persistence)"
start harness "$DIR/broker_harness/broker_harness" --tcp 127.0.0.1:0 --tls 127.0.0.1:0 \
  --cert "$WORK/server.crt" --key "$WORK/server.key" --blocking-pool
TCP=$(field tcp)
TLS=$(field tls)
for rate in 0 20000; do
  point "h_tcp_$rate" "$TCP" --scenario publish --qos 1 --clients 16 --rate "$rate"
  point "h_tls_$rate" "$TLS" "${TLSARGS[@]}" --scenario publish --qos 1 --clients 16 --rate "$rate"
done
point h_fan_25000 "$TCP" --scenario fanout --qos 0 --clients 8 --rate 25000
point h_fan_0 "$TCP" --scenario fanout --qos 0 --clients 8
fi

if [ -x "$SERVICE" ] && on service; then
echo "== mqtt_service_harness (the MQTT service, durable)"
mkdir "$WORK/data"
start service "$SERVICE" --data "$WORK/data" --client-cert "$WORK/client.crt"
TLS=$(field tls)
LOCAL=$(field local)
TOPICS=nerra/v1/_Metric/$(field node)/bench
MACHINE=(--v5 --username "$(field machine)" --topic-prefix "$TOPICS/tls" --message "$MSG")
LOCALSVC=(--v5 --username "$(field service)" --topic-prefix "$TOPICS/local" --message "$MSG")
durable_points s "$LOCAL" "$TLS"
# Every publish waits for its synced append, so the publisher is QoS 1: a QoS 0 one would only
# fill the socket buffers with messages the later points would still be waiting behind.
point s_fan "$LOCAL" "${LOCALSVC[@]}" --scenario fanout --qos 0 --pub-qos 1 --clients 8 \
  --window "$SERVICE_WINDOW"
fi

NERRAD=$BUILD/src/nerrad/nerrad
SRC=$(cd "$(dirname "$0")/../.." && pwd)
if [ -x "$NERRAD" ] && on nerrad; then
echo "== nerrad (the real node, durable)"
N=$WORK/nerrad
mkdir -p "$N"
NODE=01JFZ8Q4M6V3N2W5X7Y9A0B1C2
cat >"$N/node.yaml" <<YAML
ulid: $NODE
data_dir: $N/data
key_file: $N/node.key
addr_file: $N/addr.json
log_level: warn
api: {addr: 127.0.0.1:0, local_addr: 127.0.0.1:0, token: bench-token}
mqtt: {addr: 127.0.0.1:0}
mqtt_local: {addr: 127.0.0.1:0}
mqtt_limits: {receive_maximum: $SERVICE_WINDOW}
contracts: {bundle: $SRC/examples/contracts-bundle.json}
YAML
"$NERRAD" "$N/node.yaml" >"$N/out" 2>"$N/err" &
SPID=$!
PIDS+=("$SPID")
for _ in $(seq 400); do [ -s "$N/addr.json" ] && break; sleep 0.05; done
addr() { sed 's/.*"'"$1"'":"\([^"]*\)".*/\1/' "$N/addr.json"; }
NAPI=https://$(addr api)
admin() { curl -sSk -H "X-Nerra-Token: bench-token" --data "$2" "$NAPI/$1" >/dev/null; }
admin publish '{"topic":"nerra/v1/_SystemElement/'$NODE'/bench","payload":{"id":"el-bench"}}'
PUB=$(openssl x509 -in "$WORK/client.crt" -noout -pubkey | openssl pkey -pubin -outform DER |
  tail -c 32 | od -An -tx1 | tr -d ' \n')
MACHINE_ULID=01JG2M1AC41NE00000000000B1
admin enroll '{"ulid":"'$MACHINE_ULID'","kind":"external","pubkey":"'$PUB'","element":"el-bench","grants":["write:#","read:#"]}'
admin enroll '{"ulid":"01JG2M1AC41NE00000000000B2","kind":"local","name":"bench","grants":["write:#","read:#"]}'
NTOPICS=nerra/v1/_Metric/$NODE/bench
MACHINE=(--v5 --username "$MACHINE_ULID" --topic-prefix "$NTOPICS/tls" --message "$MSG")
LOCALSVC=(--v5 --username bench --topic-prefix "$NTOPICS/local" --message "$MSG")
durable_points n "$(addr mqtt_local)" "$(addr mqtt)"
# 100 connections that only keep alive: the node's CPU over the stretch should be nothing. The
# store first finishes flushing and compacting what the points before wrote (up to a minute).
settle "$SPID"
point n_idle "$(addr mqtt_local)" "${LOCALSVC[@]}" --scenario idle --clients 100
kill "$SPID" 2>/dev/null || true
wait "$SPID" 2>/dev/null || true
fi

API=$DIR/http/api_bench
if [ -x "$API" ] && command -v wrk >/dev/null && on api; then
  echo "== api_bench: POST /publish, local listener, 16 connections"
  "$API" "$DUR" publish | tee "$WORK/points/api"
fi

# ---- The ratios, from this run ----
# store_bench rows: <stream> 16 writers x<n> <records/s> <floor/s> <x floor> ...
store() { awk -v s="$1" -v n="$2" -v c="$3" '$1 == s && $2 == 16 && $4 == n {print $c}' "$WORK/points/store"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "n/a"}'; }
goal() { printf "%-58s %12s   goal %s\n" "$1" "$2" "$3"; }
STORE_X100=$(store audit x100 5)
STORE_X1=$(store audit x1 5)
STORE_METRIC_X1=$(store metric x1 5)
echo "== ratios"
goal "store_bench 16 writers x100 (audit), records/s" "$STORE_X100" "-"
goal "store_bench 16 writers x1 (audit / metric), records/s" "$STORE_X1 / $STORE_METRIC_X1" "-"
goal "store_bench 16 writers x1 (audit), x the fdatasync floor" "$(store audit x1 7)" ">= 7x"
goal "store_bench 1 writer x100 (audit), x the floor for the same bytes" \
  "$(awk '$1 == "audit" && $2 == 1 && $4 == "x100" {print $7}' "$WORK/points/store")" ">= 0.8"
goal "harness QoS 1 TLS / TCP" "$(ratio "$(val h_tls_0 acked_per_s)" "$(val h_tcp_0 acked_per_s)")" \
  ">= 0.50"
if [ -f "$WORK/points/s_local_0" ]; then
  SL=$(val s_local_0 acked_per_s)
  goal "service QoS 1 local, msg/s" "$SL" "-"
  goal "service QoS 1 local / store_bench 16 writers x100" "$(ratio "$SL" "$STORE_X100")" ">= 0.60"
  goal "service QoS 1 TLS / local" "$(ratio "$(val s_tls_0 acked_per_s)" "$SL")" ">= 0.80"
  for t in local tls; do
    goal "service steady 20000/s $t: acked/s, behind ms, PUBACK p99 ms" \
      "$(val "s_${t}_20000" acked_per_s) $(val "s_${t}_20000" behind_ms) $(val "s_${t}_20000" ack_p99_ms)" \
      "~20000, ~0, <= 5"
  done
  goal "service 20000/s local after the unpaced points: PUBACK p50, p99 ms" \
    "$(val s_local_after ack_p50_ms) $(val s_local_after ack_p99_ms)" "-"
  goal "service fan-out 1 -> 8, deliveries/s" "$(val s_fan delivered_per_s)" ">= 100000"
fi
for t in local tls; do
  if [ -f "$WORK/points/n_${t}_20000" ]; then
    goal "nerrad steady 20000/s $t: acked/s, cores, PUBACK p99 ms" \
      "$(val "n_${t}_20000" acked_per_s) $(val "n_${t}_20000" broker_cpu_cores) $(val "n_${t}_20000" ack_p99_ms)" \
      "$([ $t = local ] && echo "~20000, <= 1.0, <= 3" || echo "~20000, <= 1.3, <= 3")"
    goal "nerrad steady $LOW_RATE/s $t: cores" "$(val "n_${t}_$LOW_RATE" broker_cpu_cores)" \
      "$([ $t = local ] && echo "<= 0.12" || echo "-")"
  fi
done
if [ -f "$WORK/points/n_local_after" ]; then
  goal "nerrad 20000/s local after the unpaced points: PUBACK p99 ms" \
    "$(val n_local_after ack_p99_ms)" "<= 3"
  goal "nerrad 100 idle connections: cores" "$(val n_idle broker_cpu_cores)" "0"
fi
echo "== cost per message (server CPU us, voluntary context switches)"
for f in "$WORK"/points/*; do
  l=$(basename "$f")
  grep -q broker_cpu_cores "$f" || continue
  rate=$(val "$l" acked_per_s)
  [ "$rate" = 0 ] && rate=$(val "$l" delivered_per_s)
  printf "%-16s %10s msg/s %6s cores %8s us/msg %8s vcsw/msg\n" "$l" "$rate" \
    "$(val "$l" broker_cpu_cores)" "$(val "$l" broker_cpu_us_per_msg)" \
    "$(val "$l" broker_vcsw_per_msg)"
done
if [ -f "$WORK/points/api" ]; then
  PUB=$(awk '$1 ~ /^[0-9]+$/ {r = $4} END {print r + 0}' "$WORK/points/api")
  goal "POST /publish 16 connections, publishes/s" "$PUB" "-"
  goal "POST /publish / store_bench 16 writers x1 (metric)" "$(ratio "$PUB" "$STORE_METRIC_X1")" \
    ">= 0.80"
fi
