#!/usr/bin/env bash
# The real-music evaluation: fetches the recordings (fetch.sh), chooses the catalogue and the
# negatives (choose.py), runs every query through the library (nolk_music_evaluate) and judges
# the verdict rules and the speed-tolerant matching on the results (analyse.py: tables on stdout,
# the ROC plot).
#
#   bench/music/run.sh [build dir] [cache dir]
#       build dir  default build/release (needs the target nolk_music_evaluate)
#       cache dir  default $NOLK_EVAL_CACHE or ~/.cache/nolk-audio-eval; results go to its run/
#
# Needs lame, opus-tools and sox; installs the missing ones with apt-get (as root). Takes about ten
# minutes on two cores, most of it decoding, re-encoding and matching every query at 13 speeds.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/release}
cache=${2:-${NOLK_EVAL_CACHE:-$HOME/.cache/nolk-audio-eval}}
missing=()
for t in lame:lame opusenc:opus-tools opusdec:opus-tools sox:sox soxi:sox; do
  command -v "${t%%:*}" >/dev/null || missing+=("${t#*:}")
done
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $(printf '%s\n' "${missing[@]}" | sort -u)
fi
"$here/fetch.sh" "$cache"
python3 "$here/choose.py" "$cache" > "$cache/selection.tsv"
mkdir -p "$cache/run"
"$build/bench/nolk_music_evaluate" "$cache/selection.tsv" "$cache/run"
python3 "$here/analyse.py" "$cache/run" --plot "$here/../../docs/verdict-roc.svg" --markdown "$here/../../docs/verdict-evaluation.md"
