#!/bin/sh
# tempo short of file descriptors or memory: one line on standard error and status 71, or a
# normal run; never an abort or a crash. Usage: scarce_resources.sh PATH/TO/tempo [memory]
tempo=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# Runs tempo with the limit `$1` (for ulimit) at `$2`, the rest as its arguments; sets `status`.
limited() {
  option=$1 limit=$2
  shift 2
  # Descriptors the test runner left open would take the few places the limit leaves.
  (exec 3<&- 4<&- 5<&- 6<&- 7<&- 8<&- 9<&- && ulimit "$option" "$limit" && exec "$tempo" "$@") \
    <"$work/stdin" >"$work/out" 2>"$work/err"
  status=$?
}

# What a person may see: a normal run, the loader's own refusal, or our one line with status 71.
judge() {
  case $status in
    0 | 127) ;;
    71)
      if [ "$(wc -l <"$work/err")" -ne 1 ] || ! grep -Eq "^tempo: ($1)\$" "$work/err"; then
        echo "FAIL ($what): status 71 with: $(head -c 300 "$work/err")"
        failed=1
      fi ;;
    *)
      echo "FAIL ($what): status $status: $(head -c 300 "$work/err")"
      failed=1 ;;
  esac
}

: >"$work/stdin"
for n in 4 5 6 8; do
  what="ulimit -n $n"
  limited -n "$n" --countdown 0
  judge "cannot create the (signal pipe|run loop's wake-up descriptor): Too many open files"
  if [ "$n" -eq 4 ] && [ "$status" -ne 71 ]; then
    echo "FAIL ($what): expected status 71, got $status"
    failed=1
  fi
done

if [ "${2:-}" = memory ]; then
  # The least address space in which a plain run succeeds while the same bytes as the template
  # below stand in the environment (so the initial stack is as large). Below that, the libraries
  # cannot even be loaded and set up, before any of tempo's own code runs. Just above it, the
  # template cannot be had.
  text="00:00:00$(printf "%0120000d" 0)"
  low=10000 high=4000000
  while [ $((high - low)) -gt 16 ]; do
    mid=$(((low + high) / 2))
    TEMPO_TEST_PADDING="$text.........................." limited -v "$mid" --countdown 0
    if [ "$status" -eq 0 ]; then high=$mid; else low=$mid; fi
  done
  refused=0
  for extra in $(seq 0 20 800); do
    what="ulimit -v $((high + extra))"
    limited -v $((high + extra)) --countdown 0 --template "$text" --range 0,8
    judge "out of memory"
    [ "$status" -eq 71 ] && refused=$((refused + 1))
  done
  if [ "$refused" -eq 0 ]; then
    echo "FAIL: no limit above $high KiB ran tempo short of memory"
    failed=1
  fi
fi
exit $failed
