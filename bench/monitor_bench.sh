#!/usr/bin/env bash
# The monitor's speed against a catalogue of 1,000 three-minute references (synthetic voices),
# on one core: a 10-minute programme of four catalogue recordings and foreign voices, matched in
# windows of 10 s every 5 s (the defaults) and of 10 s every 10 s. Prints the monitor's summary
# and its speed in multiples of real time, median of three runs.
#
#   bench/monitor_bench.sh [build dir] [work dir]
#       work dir  default $NOLK_BENCH_CACHE or ~/.cache/nolk-audio-bench; the catalogue is kept
#                 there (about 30 MB) and reused; making it takes about 20 minutes on two cores.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/release}
work=${2:-${NOLK_BENCH_CACHE:-$HOME/.cache/nolk-audio-bench}}
tool=$build/tools/nolk-audio
refs=1000 seconds=180 batch=50
mkdir -p "$work"
cat=$work/monitor-$refs.db
if [ ! -e "$cat.done" ]; then
  rm -f "$cat" "$cat"-*
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  for ((first = 0; first < refs; first += batch)); do
    for ((s = first; s < first + batch && s < refs; ++s)); do
      "$tool" voices --seed $((1000 + s)) --seconds $seconds -o "$tmp/ref$s.wav" >/dev/null
    done
    "$tool" catalogue add --jobs 2 "$cat" "$tmp" >/dev/null
    rm -f "$tmp"/*.wav
    echo "catalogue: $((first + batch)) of $refs references" >&2
  done
  touch "$cat.done"
fi
# The programme: 60 s of ref 7 from 30 s, 40 s of foreign voices, ref 123 whole, 100 s of ref
# 456 from 10 s, 60 s of foreign voices, ref 999 whole: 620 s.
prog=$work/programme.wav
if [ ! -e "$prog" ]; then
  p=$(mktemp -d)
  for s in 7 123 456 999; do "$tool" voices --seed $((1000 + s)) --seconds $seconds -o "$p/r$s.wav" >/dev/null; done
  "$tool" voices --seed 5 --seconds 100 -o "$p/f.wav" >/dev/null
  sox "$p/r7.wav" "$p/a.wav" trim 30 60
  sox "$p/f.wav" "$p/b.wav" trim 0 40
  sox "$p/r456.wav" "$p/c.wav" trim 10 100
  sox "$p/f.wav" "$p/d.wav" trim 40 60
  sox "$p/a.wav" "$p/b.wav" "$p/r123.wav" "$p/c.wav" "$p/d.wav" "$p/r999.wav" "$prog"
  rm -rf "$p"
fi
for hop in 5 10; do
  echo "window 10 s, hop $hop s, one core:"
  speeds=()
  for run in 1 2 3; do
    out=$(taskset -c 0 "$tool" monitor --catalogue "$cat" --hop $hop --json "$prog")
    [ "$run" = 1 ] && grep -v summary <<<"$out" | sed 's/^/  /'
    speeds+=("$(tail -1 <<<"$out" | python3 -c 'import json,sys; s=json.load(sys.stdin)["summary"]; print("%.1f %.3f %.3f" % (s["input_seconds"] / s["seconds"], s["seconds"], s["match_seconds"]))')")
  done
  printf '%s\n' "${speeds[@]}" | sort -n | sed -n 2p | awk '{printf "  median of 3: %.0fx real time (%.2f s for 620 s of audio, %.2f s of it matching)\n", $1, $2, $3}'
done
