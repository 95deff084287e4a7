#!/usr/bin/env bash
# How far an asynchronous replica falls behind under a full SET load, and how long it takes to
# catch up once the load stops.
#
#   scripts/bench/replica_lag.sh --loadgen PATH [--kord PATH] [--queries N]
#
# Starts a primary and one replica on free loopback ports, each in its own temporary directory,
# sends N SETs of fresh 8-byte keys (50 connections, 16 in flight each), then reads both
# servers' kord_replication_sequence: the difference when the load ends, and the time until it
# is zero. Both servers are stopped by their PID at the end. Needs curl and python3.
set -euo pipefail
KORD=${KORVANE_BIN:-build/test/bin}/kord LOADGEN='' QUERIES=4000000
while [ $# -gt 0 ]; do
  case "$1" in
    --loadgen) LOADGEN=$2; shift 2 ;;
    --kord) KORD=$2; shift 2 ;;
    --queries) QUERIES=$2; shift 2 ;;
    *) echo "usage: $0 --loadgen PATH [--kord PATH] [--queries N]" >&2; exit 2 ;;
  esac
done
[ -x "$LOADGEN" ] || { echo "replica_lag.sh: --loadgen PATH is required" >&2; exit 2; }
KORD=$(realpath "$KORD")

dir=$(mktemp -d)
pids=()
cleanup() { kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port) repl=$(free_port) pmetrics=$(free_port) rport=$(free_port) rmetrics=$(free_port)
mkdir -p "$dir/primary" "$dir/replica"
(cd "$dir/primary" && exec "$KORD" --noart --host 127.0.0.1 --port "$port" --nosave \
  --replicalisten "127.0.0.1:$repl" --metrics "127.0.0.1:$pmetrics" >log 2>&1) &
pids+=($!)
(cd "$dir/replica" && exec "$KORD" --noart --host 127.0.0.1 --port "$rport" --nosave \
  --replicaof "127.0.0.1:$repl" --metrics "127.0.0.1:$rmetrics" >log 2>&1) &
pids+=($!)

sequence() {
  curl -s --max-time 2 "http://127.0.0.1:$1/metrics" |
    awk '/^kord_replication_sequence / {printf "%d", $2}'
}
behind() { local p r; p=$(sequence "$pmetrics"); r=$(sequence "$rmetrics"); echo $((p - r)); }
deadline=$((SECONDS + 10))
until [ -n "$(sequence "$rmetrics")" ]; do
  [ $SECONDS -lt $deadline ] || { echo "the replica did not start" >&2; exit 1; }
  sleep 0.1
done

"$LOADGEN" -p "$port" -t 7 -c 50 -P 16 -q "$QUERIES" --phases set --quiet |
  grep -o '"ops":[0-9.]*' | sed 's/"ops":/SET ops\/s: /'
start=$(date +%s.%N)
echo "records behind when the load stopped: $(behind)"
deadline=$((SECONDS + 30))
while [ "$(behind)" != 0 ]; do
  [ $SECONDS -lt $deadline ] || { echo "still behind after 30 s" >&2; exit 1; }
  sleep 0.01
done
echo "back to zero after $(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN {printf "%.3f", b - a}') s"
