#!/usr/bin/env bash
# The duplicates evaluation on the real-music set: plants duplicates among its references
# (plant.py: re-encodes, excerpts, mixes, 1 % fast copies; the truth recorded), adds everything
# to a catalogue, runs `catalogue duplicates` on one core with and without --speed-tolerance 1,
# times 30 plain 10 s matches against the same catalogue for the budget of 3 N of them, and
# scores the answers (evaluate.py: recall by kind, precision, span boundary error).
#
#   bench/duplicates/run.sh [build dir] [cache dir]
#       build dir  default build/release
#       cache dir  default $NOLK_EVAL_CACHE or ~/.cache/nolk-audio-eval (bench/music/fetch.sh
#                  fills it); the planted files and results go to its duplicates/
#
# Needs lame, opus-tools, sox and ffmpeg; installs the missing ones with apt-get (as root). About
# five minutes on four cores, most of it encoding and adding; the searches take seconds.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/release}
cache=${2:-${NOLK_EVAL_CACHE:-$HOME/.cache/nolk-audio-eval}}
tool=$build/tools/nolk-audio
missing=()
for t in lame:lame opusenc:opus-tools sox:sox soxi:sox ffmpeg:ffmpeg; do
  command -v "${t%%:*}" >/dev/null || missing+=("${t#*:}")
done
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $(printf '%s\n' "${missing[@]}" | sort -u)
fi
"$here/../music/fetch.sh" "$cache"
out=$cache/duplicates
mkdir -p "$out"
python3 "$here/../music/choose.py" "$cache" > "$out/selection.tsv"
cd "$out"
[ -s truth.tsv ] || JOBS=4 python3 "$here/plant.py" selection.tsv plant > truth.tsv
rm -f dup.db dup.db-wal dup.db-shm
cut -f1 truth.tsv | sort -u > files.txt
"$tool" catalogue add dup.db --jobs 4 $(cat files.txt) > add.log 2>&1
n=$("$tool" catalogue info dup.db --json | python3 -c 'import json,sys; print(json.load(sys.stdin)["references"])')
one_core=(taskset -c 0)
command -v taskset >/dev/null || one_core=()
seconds() { local t0 t1; t0=$(date +%s.%N); "$@" > /dev/null; t1=$(date +%s.%N); echo "$t1 - $t0" | bc -l; }
t_dup=$(seconds "${one_core[@]}" "$tool" catalogue duplicates dup.db --jobs 1 --json)
"$tool" catalogue duplicates dup.db --jobs 1 --json > answer.json
t_speed=$(seconds "${one_core[@]}" "$tool" catalogue duplicates dup.db --jobs 1 --json --speed-tolerance 1)
"$tool" catalogue duplicates dup.db --jobs 1 --json --speed-tolerance 1 > answer-speed.json
# 30 queries of 10 s from the originals; one query's run is the fixed cost (loading).
mkdir -p queries
k=0
for f in $(grep -v '^plant/' files.txt | awk 'NR % 4 == 1' | head -30); do
  k=$((k + 1))
  [ -s queries/q$k.wav ] || ffmpeg -v error -y -i "$f" -ss 5 -t 10 -ar 44100 -ac 2 queries/q$k.wav
done
t_one=$(seconds "${one_core[@]}" "$tool" match --catalogue dup.db --jobs 1 queries/q1.wav)
t_all=$(seconds "${one_core[@]}" "$tool" match --catalogue dup.db --jobs 1 queries/q*.wav)
per=$(echo "($t_all - $t_one) / ($k - 1)" | bc -l)
budget=$(echo "3 * $n * $per + $t_one" | bc -l)
printf 'references %d\nduplicates: %.2f s (one core); with --speed-tolerance 1: %.2f s\n' "$n" "$t_dup" "$t_speed" | tee times.txt
printf 'a plain 10 s match: %.1f ms (load %.2f s); 3 N of them: %.2f s\n' "$(echo "$per * 1000" | bc -l)" "$t_one" "$budget" | tee -a times.txt
echo "--- default"
python3 "$here/evaluate.py" truth.tsv "$cache/durations.tsv" answer.json --markdown default.md
echo "--- --speed-tolerance 1"
python3 "$here/evaluate.py" truth.tsv "$cache/durations.tsv" answer-speed.json --markdown speed.md
