#!/usr/bin/env bash
# monkey.sh EV40_MONKEY BUILD_WASM WORK: an hour of the monkey's customers (seed 1) by the native
# monkey and by build-wasm's under node, which must pass (its checks of the flow, and of the
# module's memory) and send the same UART0 bytes. Exit 77 (skipped) without the WebAssembly build.
set -uo pipefail
native=$1 wasm=$2 work=$3
if [[ ! -f $wasm/ev40-monkey.js ]] || ! command -v node >/dev/null; then
  echo "no WebAssembly build ($wasm): make wasm"
  exit 77
fi
rm -rf "$work" && mkdir -p "$work"
"$native" --hours 1 --seed 1 --out "$work" --uart "$work/native.uart" || exit 1
node "$wasm/ev40-monkey.js" --hours 1 --seed 1 --out "$work" --uart "$work/wasm.uart" || exit 1
if ! cmp "$work/native.uart" "$work/wasm.uart"; then
  echo "the builds' monkeys sent other UART0 bytes ($(wc -c <"$work/native.uart") and $(wc -c <"$work/wasm.uart"))"
  exit 1
fi
echo "the same $(wc -c <"$work/native.uart") bytes of UART0"
