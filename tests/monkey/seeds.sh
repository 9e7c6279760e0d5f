#!/usr/bin/env bash
# ev40_monkey for each seed of a range, as many at once as there are cores:
#   seeds.sh MONKEY HOURS FIRST-LAST OUT
# A line for each seed that failed, with its replay, then one line of totals; the status is 1
# if any seed failed. Each seed's own output stays in OUT/seeds/SEED.log.
set -euo pipefail
monkey=$1 hours=$2 range=$3 out=$4
first=${range%-*} last=${range#*-}
if ! [[ $first =~ ^[0-9]+$ && $last =~ ^[0-9]+$ ]] || ((first > last)); then
  echo "monkey: SEEDS=$range is not a range A-B of seeds" >&2
  exit 2
fi
logs=$out/seeds
mkdir -p "$logs"
SECONDS=0
seq "$first" "$last" | xargs -P "$(nproc)" -I{} sh -c \
  '"$1" --hours "$2" --seed {} --out "$3" > "$4/{}.log" 2>&1; echo $? > "$4/{}.status"' \
  sh "$monkey" "$hours" "$out" "$logs"
wall=$SECONDS

passed=0 failed=0 orders=0 purchases=0
for ((seed = first; seed <= last; ++seed)); do
  log=$logs/$seed.log
  if [[ $(cat "$logs/$seed.status") == 0 ]]; then
    ((++passed))
    read -r o p < <(sed -n 's/.* \([0-9]*\) orders and \([0-9]*\) purchases completed.*/\1 \2/p' "$log")
    ((orders += o, purchases += p))
  else
    ((++failed))
    start=$(sed -n 's/^monkey: FAILED with seed [0-9]*, \(start [0-9]*\) .*/\1/p' "$log")
    what=$(sed -n 's/^  at /at /p' "$log" | head -1)
    replay=$(sed -n 's/^  the start'"'"'s inputs: \([^ ]*\) .*/\1/p' "$log")
    echo "monkey: seed $seed FAILED${start:+ in $start} ${what:-(see $log)}; replay: ${replay:-none}"
  fi
done
printf 'monkey: %d seeds x %s h: %d passed, %d failed, %d orders, %d purchases, %d wall s\n' \
  $((last - first + 1)) "$hours" "$passed" "$failed" "$orders" "$purchases" "$wall"
((failed == 0))
