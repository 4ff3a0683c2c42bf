#!/bin/bash
# Runs the load scenarios against a fresh broker_harness and prints one line per scenario.
#   bench/mqtt_load/run.sh <build dir> [duration seconds] [clients] [raw]
# With "raw" the load comes from mqtt_load's own minimal clients (--raw) instead of libmosquitto.
set -euo pipefail
BUILD=${1:?build dir}
DUR=${2:-5}
N=${3:-8}
CLIENTS=()
[ "${4:-}" = raw ] && CLIENTS=(--raw)
HARNESS=$BUILD/bench/broker_harness/broker_harness
LOAD=$BUILD/bench/mqtt_load/mqtt_load
OUT=$(mktemp)
exec 3> >("$HARNESS" --tcp 127.0.0.1:0 > "$OUT" 2>/dev/null)
HPID=$!
for _ in $(seq 100); do grep -q ready "$OUT" && break; sleep 0.1; done
PORT=$(awk '/^tcp /{n=split($2,a,":"); print a[n]}' "$OUT")
BPID=$(pgrep -P "$HPID" -f broker_harness || echo "$HPID")
for scenario in p2p fanout fanin; do
  for qos in 0 1; do
    "$LOAD" --port "$PORT" --scenario "$scenario" --qos "$qos" --clients "$N" --payload 64 \
      --duration "$DUR" --broker-pid "$BPID" "${CLIENTS[@]}"
  done
done
# Latency at a sustainable rate.
"$LOAD" --port "$PORT" --scenario p2p --qos 1 --clients "$N" --payload 64 --rate 5000 \
  --duration "$DUR" --broker-pid "$BPID" "${CLIENTS[@]}"
exec 3>&-
wait "$HPID" 2>/dev/null || true
rm -f "$OUT"
