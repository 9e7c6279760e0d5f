#!/usr/bin/env bash
# wasm_speed.sh NATIVE WASM_JS: the board's speed natively and in WebAssembly under node, measured
# side by side by the same program (bench/speed.cpp: NATIVE is build/bench/ev40_speed, WASM_JS
# build-wasm/ev40-speed.js), each round running the native build then node, so that a change of
# the host's speed reaches both alike. Each figure is the best of the rounds, with the lowest and
# highest ratio of one round:
#   - the scripted checkout with the fast-forward, in virtual seconds per wall second;
#   - the benchmark image on the core alone (ARM code, as ev40_bench runs it), in MIPS; the last
#     line is "wasm ratio R (...)", node's MIPS over the native core's.
# Exit 1 when a run fails or the builds end in different states.
set -euo pipefail
native=$1 wasm=$2
rounds=${ROUNDS:-5} frames=${FRAMES:-200}
series() {  # series NAME ARGS...: "native node" lines, a round each
  for _ in $(seq "$rounds"); do
    local n w
    n=$("$native" "$@") w=$(node "$wasm" "$@")
    echo "$n | $w"
  done
}
checkout=$(series checkout)
awk -v rounds="$rounds" '{
    n = $1 / $2; w = $4 / $5; r = w / n
    if (NR == 1 || n > bn) bn = n
    if (NR == 1 || w > bw) bw = w
    if (NR == 1 || r < lo) lo = r
    if (NR == 1 || r > hi) hi = r
  } END {
    printf "wasm checkout: the scripted checkout with the fast-forward, virtual s per wall s, best of %d: %.0f in node (goal 200 or more), %.0f native: %.2f of native (each of %d rounds: %.2f to %.2f)\n",
           rounds, bw, bn, bw / bn, rounds, lo, hi }' <<<"$checkout"
core=$(series core "$frames")
awk -v rounds="$rounds" -v frames="$frames" '{
    if ($1 != $5 || $3 != $7) { print "wasm: the builds ended differently: " $0 > "/dev/stderr"; bad = 1; exit 1 }
    r = $2 / $6
    if (NR == 1 || $2 < bn) bn = $2
    if (NR == 1 || $6 < bw) bw = $6
    if (NR == 1 || r < lo) lo = r
    if (NR == 1 || r > hi) hi = r
    i = $1
  } END {
    if (bad) exit 1
    printf "wasm core: the benchmark image (ARM code, %d frames, %d instructions), best of %d: %.0f MIPS in node, %.0f native\n",
           frames, i, rounds, i / bw / 1e6, i / bn / 1e6
    printf "wasm ratio %.2f (each of %d rounds: %.2f to %.2f)\n", bn / bw, rounds, lo, hi }' <<<"$core"
