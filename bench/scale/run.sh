#!/usr/bin/env bash
# The search against the full scan at catalogue sizes: the real-music set's fine signatures
# (bench/music: fetch.sh, choose.py, then nolk_music_evaluate --fine without the speed tries, into
# CACHE/scale-run, reused while the selection is unchanged), then nolk_bench_scale at each size,
# one size a process, each bounded in time. The outputs go to stdout and to
# CACHE/scale-run/scale-<size>.txt (and the per-query records to scale-<size>.tsv).
#
#   bench/scale/run.sh [size...]          default 1000 10000 100000
#
# Environment: NOLK_BUILD (default build/release), NOLK_EVAL_CACHE (default
# ~/.cache/nolk-audio-eval), NOLK_SCALE_TIMEOUT (seconds a size, default 5400), NOLK_SCALE_THREADS
# (threads for the answers, default 4), NOLK_SCALE_FULL_SAMPLE (queries timed with the full scan
# above 10^4 references, default 100; all of them up to 10^4), NOLK_SCALE_SEED (default 1).
# 10^5 references take about 7 GB.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${NOLK_BUILD:-$here/../../build/release}
cache=${NOLK_EVAL_CACHE:-$HOME/.cache/nolk-audio-eval}
limit=${NOLK_SCALE_TIMEOUT:-5400}
threads=${NOLK_SCALE_THREADS:-4}
full_sample=${NOLK_SCALE_FULL_SAMPLE:-100}
seed=${NOLK_SCALE_SEED:-1}
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000 10000 100000)
for s in "${sizes[@]}"; do
  [[ $s =~ ^[0-9]+$ ]] || { echo "not a size: $s" >&2; exit 2; }
done
missing=()
for t in lame:lame opusenc:opus-tools opusdec:opus-tools sox:sox soxi:sox; do
  command -v "${t%%:*}" >/dev/null || missing+=("${t#*:}")
done
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $(printf '%s\n' "${missing[@]}" | sort -u)
fi
run=$cache/scale-run
"$here/../music/fetch.sh" "$cache"
python3 "$here/../music/choose.py" "$cache" > "$cache/selection.tsv.tmp"
mkdir -p "$run"
if [ -s "$run/fine/queries.fine" ] && [ -s "$run/fine/refs.fine" ] && cmp -s "$cache/selection.tsv.tmp" "$run/selection.tsv"; then
  echo "reusing the fine signatures in $run/fine" >&2
else
  rm -f "$run/fine/refs.fine" "$run/fine/queries.fine"
  timeout "$limit" "$build/bench/nolk_music_evaluate" --fine --no-speed-tries "$cache/selection.tsv.tmp" "$run"
  cp "$cache/selection.tsv.tmp" "$run/selection.tsv"
fi
mv "$cache/selection.tsv.tmp" "$cache/selection.tsv"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(git -C "$here" rev-parse --short HEAD 2>/dev/null || echo '?')"
for n in "${sizes[@]}"; do
  k=$full_sample
  [ "$n" -gt 10000 ] || k=1000000000
  timeout "$limit" "$build/bench/nolk_bench_scale" "$run" "$n" --seed "$seed" --threads "$threads" --full-sample "$k" \
    --records "$run/scale-$n.tsv" | tee "$run/scale-$n.txt" || echo "size $n: exit $?" >&2
done
