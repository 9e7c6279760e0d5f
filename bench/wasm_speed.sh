#!/usr/bin/env bash
# wasm_speed.sh NATIVE_SCRIPT WASM_SCRIPT_JS SCENARIO: the scenario without the fast-forward (every
# instruction executed) by the scenario runner's program natively and in node, three rounds each;
# prints each build's best in millions of the core's instructions per wall second, and their ratio.
set -euo pipefail
native=$1 wasm=$2 scenario=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Best wall seconds of three runs of "$@"; the instructions from the last transcript.
best() {
  local best=
  for _ in 1 2 3; do
    local start end
    start=$(date +%s.%N)
    "$@" "$scenario" --no-fast-forward --output "$work/out" --transcript "$work/t" >/dev/null 2>&1
    end=$(date +%s.%N)
    best=$(awk -v a="${best:-1e9}" -v b="$(awk -v s="$start" -v e="$end" 'BEGIN { print e - s }')" \
      'BEGIN { print (b < a ? b : a) }')
  done
  echo "$best $(awk '$2 == "end" { print $4 }' "$work/t")"
}
read -r native_s instructions < <(best "$native")
read -r wasm_s wasm_instructions < <(best node "$wasm")
if [[ $instructions != "$wasm_instructions" ]]; then
  echo "wasm: the builds executed $instructions and $wasm_instructions instructions" >&2
  exit 1
fi
awk -v n="$native_s" -v w="$wasm_s" -v i="$instructions" 'BEGIN {
  printf "wasm: %d instructions; native %.0f MIPS (%.2f s), WebAssembly in node %.0f MIPS (%.2f s): %.2f of native\n",
         i, i / n / 1e6, n, i / w / 1e6, w, n / w }'
