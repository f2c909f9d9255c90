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
# (threads for the answers, default 4), NOLK_SCALE_SCANS (the queries timed with the full scan
# are about this many reference scans over the size, at least 100: default 4000000, so all of
# them up to a few thousand references, 400 at 10^4, 100 at 10^5), NOLK_SCALE_SEED (default 1);
# above 2*10^4 references only the first NOLK_SCALE_ANSWERS (default 600) queries of the shuffle
# are answered and NOLK_SCALE_SEARCHES (default 300) timed with the search.
# 10^5 references take about 9 GB and most of an hour on four threads.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${NOLK_BUILD:-$here/../../build/release}
cache=${NOLK_EVAL_CACHE:-$HOME/.cache/nolk-audio-eval}
limit=${NOLK_SCALE_TIMEOUT:-5400}
threads=${NOLK_SCALE_THREADS:-4}
scans=${NOLK_SCALE_SCANS:-4000000}
answers=${NOLK_SCALE_ANSWERS:-600}
searches=${NOLK_SCALE_SEARCHES:-300}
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
  k=$((scans / n))
  [ "$k" -ge 100 ] || k=100
  more=()
  [ "$n" -le 20000 ] || more=(--answer-sample "$answers" --search-sample "$searches")
  timeout "$limit" "$build/bench/nolk_bench_scale" "$run" "$n" --seed "$seed" --threads "$threads" --full-sample "$k" "${more[@]}" \
    --records "$run/scale-$n.tsv" | tee "$run/scale-$n.txt" || echo "size $n: exit $?" >&2
done
