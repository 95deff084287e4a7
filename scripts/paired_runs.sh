#!/usr/bin/env bash
# Paired runs of two kord servers side by side: A and B are started once each (in their own
# temporary directories, on free loopback ports) and the load generator runs every row against
# both, alternating which one goes first, for REPS repetitions. Prints per row and phase the
# median of A's and of B's rate and the median of the per-repetition ratios A / B, and the load
# average before and after. With the default arguments A is kord as it is and B the same
# binary with --noloadboard.
#
# usage: scripts/paired_runs.sh --kord PATH --loadgen PATH [--kord-b PATH] [--a-args "..."]
#          [--b-args "..."] [--rows "C/P/S ..."] [--reps N] [--threads T] [--queries Q]
#          [--cpus LIST] [--phases set,get]
#   --cpus LIST  runs both servers and the load generator under `taskset -c LIST`
#   --rows       connections/depth/size triples (default: 10 and 50 x 1 and 16 x 8 and 64)
# The load generator is the closed-loop one of the shared performance tools (built with
# `g++ -O2 -std=c++17 -pthread -o loadgen loadgen.cpp`). Only the servers started here are
# stopped, by their process ids.
set -u

KORD="" KORD_B="" LOADGEN="" A_ARGS="" B_ARGS="--noloadboard"
ROWS="10/1/8 10/1/64 10/16/8 10/16/64 50/1/8 50/1/64 50/16/8 50/16/64"
REPS=5 T="" Q=100000 CPUS="" PHASES=set,get
while [ $# -gt 0 ]; do
  case "$1" in
    --kord) KORD=$2; shift 2 ;;
    --kord-b) KORD_B=$2; shift 2 ;;
    --loadgen) LOADGEN=$2; shift 2 ;;
    --a-args) A_ARGS=$2; shift 2 ;;
    --b-args) B_ARGS=$2; shift 2 ;;
    --rows) ROWS=$2; shift 2 ;;
    --reps) REPS=$2; shift 2 ;;
    --threads) T=$2; shift 2 ;;
    --queries) Q=$2; shift 2 ;;
    --cpus) CPUS=$2; shift 2 ;;
    --phases) PHASES=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 1 ;;
  esac
done
[ -x "$KORD" ] && [ -x "$LOADGEN" ] || { echo "needs --kord and --loadgen" >&2; exit 1; }
KORD_B=${KORD_B:-$KORD}
PIN=()
[ -n "$CPUS" ] && PIN=(taskset -c "$CPUS")
if [ -z "$T" ]; then
  T=$(("$(${PIN[@]+"${PIN[@]}"} nproc)" / 2)); [ "$T" -lt 1 ] && T=1
fi

OUT=$(mktemp -d -t kordpairs.XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$OUT"
}
trap cleanup EXIT

PORT=""
start() {  # name binary args...: sets PORT (not in a subshell, so that PIDS keeps the server)
  local name=$1 bin=$2; shift 2
  PORT=$("$LOADGEN" --free-port)
  mkdir -p "$OUT/$name"
  (cd "$OUT/$name" && exec ${PIN[@]+"${PIN[@]}"} "$bin" --nosave --noart -p "$PORT" "$@") \
    >"$OUT/$name.log" 2>&1 &
  PIDS+=($!)
  "$LOADGEN" -p "$PORT" -c 1 -q 1 --phases none --wait-ms 15000 --quiet >/dev/null 2>&1 ||
    { echo "$name did not answer; log:" >&2; tail -5 "$OUT/$name.log" >&2; exit 1; }
}
# shellcheck disable=SC2086
start a "$KORD" $A_ARGS
PORT_A=$PORT
# shellcheck disable=SC2086
start b "$KORD_B" $B_ARGS
PORT_B=$PORT

echo "# paired_runs $(date -u +%Y-%m-%dT%H:%M:%SZ) nproc=$(nproc) cpus=${CPUS:-all} threads=$T queries=$Q reps=$REPS"
echo "# A: $KORD $A_ARGS   B: $KORD_B $B_ARGS"
echo "# load before: $(cut -d' ' -f1-3 /proc/loadavg)"
run() {  # label port conns depth size rep
  ${PIN[@]+"${PIN[@]}"} "$LOADGEN" -p "$2" -t "$T" -c "$3" -P "$4" -s "$5" -q "$Q" \
    --phases "$PHASES" --flush --stall-ms 2000 --time-limit 30 --quiet --label "$1" |
    sed "s/^{/{\"rep\":$6,/" >>"$OUT/results.jsonl"
}
for rep in $(seq 1 "$REPS"); do
  for row in $ROWS; do
    IFS=/ read -r c p s <<<"$row"
    if [ $((rep % 2)) -eq 1 ]; then
      run A "$PORT_A" "$c" "$p" "$s" "$rep"; run B "$PORT_B" "$c" "$p" "$s" "$rep"
    else
      run B "$PORT_B" "$c" "$p" "$s" "$rep"; run A "$PORT_A" "$c" "$p" "$s" "$rep"
    fi
  done
done
echo "# load after: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$OUT/results.jsonl" <<'EOF'
import json, statistics, sys
runs = {}
bad = 0
for line in open(sys.argv[1]):
    r = json.loads(line)
    if r["status"] != "ok" or r["errors"]:
        bad += 1
        continue
    key = (r["conns"], r["pipeline"], r["vsize"], r["phase"])
    runs.setdefault(key, {}).setdefault(r["rep"], {})[r["label"]] = r["ops"]
print(f"{'c':>3} {'P':>3} {'S':>3} {'op':<4} {'A ops/s':>10} {'B ops/s':>10} {'A/B':>6} {'min':>6} {'max':>6} pairs")
ratios_all = []
for key in sorted(runs):
    pairs = [v for v in runs[key].values() if "A" in v and "B" in v]
    if not pairs:
        continue
    ratios = [v["A"] / v["B"] for v in pairs]
    ratios_all.append(statistics.median(ratios))
    print(f"{key[0]:>3} {key[1]:>3} {key[2]:>3} {key[3]:<4} "
          f"{statistics.median(v['A'] for v in pairs):>10.0f} "
          f"{statistics.median(v['B'] for v in pairs):>10.0f} "
          f"{statistics.median(ratios):>6.2f} {min(ratios):>6.2f} {max(ratios):>6.2f} {len(pairs)}")
if ratios_all:
    print(f"lowest row A/B {min(ratios_all):.2f}; geometric mean "
          f"{statistics.geometric_mean(ratios_all):.2f}; failed runs {bad}")
EOF
