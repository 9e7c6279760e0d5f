#!/usr/bin/env bash
# record.sh EV40_MONKEY BUILD_WASM WORK: the monkey's --record in both builds. The file the
# WebAssembly build writes has the mode a native run gives a new file (not one without any
# permission, from emscripten's own umask), and the same scenario; a second run overwrites it, as
# natively. Exit 77 (skipped) without the WebAssembly build.
set -uo pipefail
native=$1 wasm=$2 work=$3
if [[ ! -f $wasm/ev40-monkey.js ]] || ! command -v node >/dev/null; then
  echo "no WebAssembly build ($wasm): make wasm"
  exit 77
fi
rm -rf "$work" && mkdir -p "$work/native" "$work/wasm"
fail() { echo "$1"; exit 1; }
monkey() { "$@" --hours 0.01 --seed 1 --out "$work" --record run.yaml >/dev/null; }
(cd "$work/native" && monkey "$native") || fail "the native monkey failed"
(cd "$work/wasm" && monkey node "$wasm/ev40-monkey.js") || fail "the WebAssembly monkey failed"
native_mode=$(stat -c %a "$work/native/run.yaml") wasm_mode=$(stat -c %a "$work/wasm/run.yaml")
[[ $native_mode == "$wasm_mode" ]] || fail "a new recording's mode: $native_mode natively, $wasm_mode in WebAssembly"
cmp "$work/native/run.yaml" "$work/wasm/run.yaml" || fail "the builds recorded other scenarios"
echo "an older run" >"$work/wasm/run.yaml"
(cd "$work/wasm" && monkey node "$wasm/ev40-monkey.js") 2>"$work/wasm/stderr" || fail "the WebAssembly monkey failed again"
[[ ! -s $work/wasm/stderr ]] || fail "overwriting the recording: $(cat "$work/wasm/stderr")"
cmp "$work/native/run.yaml" "$work/wasm/run.yaml" || fail "the recording was not overwritten"
echo "both builds record the same scenario, mode $wasm_mode, and overwrite it"
