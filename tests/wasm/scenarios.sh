#!/usr/bin/env bash
# scenarios.sh EV40 EV40_SCRIPT BUILD_WASM WORK SCENARIO...: each scenario run by ev40 run --script
# and by build-wasm's ev40-node run --script, whose exit codes and UART0 output must be the same,
# and by the runner's program in both builds with --transcript (every UART0 byte with its time,
# every LCD frame's hash, the LEDs' edges, the cycles and instructions at the end), which must be
# the same line for line. With --plain first, the runner's program in node runs a third time
# without the fast-forward (every instruction executed, as the bench's plain checkout), and its
# transcript must be the same too. Exit 77 (skipped) when the WebAssembly build is not there.
set -uo pipefail
plain=0
if [[ ${1-} == --plain ]]; then
  plain=1
  shift
fi
ev40=$1 script=$2 wasm=$3 work=$4
shift 4
if [[ ! -f $wasm/ev40-script.js ]] || ! command -v node >/dev/null; then
  echo "no WebAssembly build ($wasm): make wasm"
  exit 77
fi
rm -rf "$work" && mkdir -p "$work"
failed=0 passed=0
for scenario in "$@"; do
  name=$(basename "$scenario" .yaml)
  out=$work/$name
  "$ev40" run --script "$scenario" --output "$out/native" >"$out.native.uart" 2>"$out.native.err"
  native_rc=$?
  "$wasm/ev40-node" run --script "$scenario" --output "$out/wasm" >"$out.wasm.uart" 2>"$out.wasm.err"
  wasm_rc=$?
  "$script" "$scenario" --output "$out/native-t" --transcript "$out.native.txt" >/dev/null 2>&1
  node "$wasm/ev40-script.js" "$scenario" --output "$out/wasm-t" --transcript "$out.wasm.txt" >/dev/null 2>&1
  why=()
  ((native_rc == wasm_rc)) || why+=("exit codes $native_rc and $wasm_rc")
  cmp -s "$out.native.uart" "$out.wasm.uart" || why+=("UART0's bytes differ")
  cmp -s "$out.native.txt" "$out.wasm.txt" || why+=("transcripts differ: $(diff "$out.native.txt" "$out.wasm.txt" | head -3 | tr '\n' ' ')")
  if ((plain)); then
    node "$wasm/ev40-script.js" "$scenario" --no-fast-forward --output "$out/wasm-p" --transcript "$out.plain.txt" \
      >/dev/null 2>&1
    cmp -s "$out.native.txt" "$out.plain.txt" ||
      why+=("the plain run's transcript differs: $(diff "$out.native.txt" "$out.plain.txt" | head -3 | tr '\n' ' ')")
  fi
  if ((${#why[@]})); then
    echo "$name: ${why[*]}"
    failed=$((failed + 1))
  else
    echo "$name: the same (exit $native_rc, $(wc -c <"$out.native.uart") bytes of UART0, $(wc -l <"$out.native.txt") lines of transcript)"
    passed=$((passed + 1))
  fi
done
echo "$passed passed, $failed failed"
((failed == 0))
