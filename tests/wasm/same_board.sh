#!/usr/bin/env bash
# same_board.sh NATIVE WASM_JS ELF PICTURES WORK: the run of ev40-transcript natively and in node
# (build-wasm), whole and from each other's snapshots, compared line by line. Exit 77 (skipped)
# when the WebAssembly build is not there.
set -euo pipefail
native=$1 wasm=$2 elf=$3 pictures=$4 work=$5
SECONDS_RUN=12   # past the touches, keys, buttons and serial input of the run
SAVE_AT=4.5      # between the keypad's press and the button's
if [[ ! -f $wasm ]] || ! command -v node >/dev/null; then
  echo "no WebAssembly build ($wasm): make wasm"
  exit 77
fi
rm -rf "$work" && mkdir -p "$work"
wasm() { node "$wasm" "$@"; }

"$native" "$work/n" "$elf" "$pictures" $SECONDS_RUN --save $SAVE_AT "$work/native.snap" >"$work/native.txt"
wasm "$work/w" "$elf" "$pictures" $SECONDS_RUN --save $SAVE_AT "$work/wasm.snap" >"$work/wasm.txt"
status=0
same() {  # what, expected file, file
  if cmp -s "$2" "$3"; then
    echo "same: $1 ($(wc -l <"$2") lines)"
  else
    echo "DIFFERENT: $1"
    diff "$2" "$3" | head -20
    status=1
  fi
}
same "the whole run" "$work/native.txt" "$work/wasm.txt"
same "the snapshots at $SAVE_AT s" "$work/native.snap" "$work/wasm.snap"

# Each build from the other's snapshot: the rest of the run, as the whole run had it.
"$native" "$work/n2" "$elf" "$pictures" $SECONDS_RUN --from "$work/wasm.snap" >"$work/native_from_wasm.txt"
wasm "$work/w2" "$elf" "$pictures" $SECONDS_RUN --from "$work/native.snap" >"$work/wasm_from_native.txt"
lines=$(wc -l <"$work/native_from_wasm.txt")
tail -n "$lines" "$work/native.txt" >"$work/rest.txt"
same "native from the WebAssembly build's snapshot" "$work/rest.txt" "$work/native_from_wasm.txt"
same "WebAssembly from the native build's snapshot" "$work/rest.txt" "$work/wasm_from_native.txt"
exit $status
