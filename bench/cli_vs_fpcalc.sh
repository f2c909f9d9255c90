#!/usr/bin/env bash
# The tool's whole-process reading path against Chromaprint's fpcalc, and against itself on
# other inputs, all in one run: the median of 7 alternating runs each, wall time and peak RSS.
#
#   10 min 44.1 kHz 16-bit stereo WAV:  nolk-audio signature (default --jobs, and --jobs 1)
#                                       against fpcalc -raw -length 600
#   the same audio as 48 kHz FLAC:      nolk-audio signature, against the WAV
#   2 h of the same layout:             peak RSS against the 10-minute file
set -euo pipefail
cd "$(dirname "$0")/.."
need=()
command -v fpcalc >/dev/null || need+=(libchromaprint-tools)
command -v sox >/dev/null || need+=(sox)
[ -x /usr/bin/time ] || need+=(time)
if [ ${#need[@]} -gt 0 ]; then apt-get update -qq && apt-get install -y -qq "${need[@]}" >/dev/null; fi
tool=build/release/tools/nolk-audio
[ -x "$tool" ] || { cmake --preset release >/dev/null && cmake --build --preset release >/dev/null; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$tool" voices --seed 1 --seconds 600 -o "$dir/mono32.wav" >/dev/null
sox "$dir/mono32.wav" -b 16 -c 2 "$dir/song.wav"
sox "$dir/song.wav" -r 48000 "$dir/song48.flac" 2>/dev/null
sox "$dir/song.wav" "$dir/long.wav" repeat 11

# One run: "seconds peak-KiB".
once() {
  local t0 t1
  t0=$(date +%s%N)
  # fpcalc reports the end of the file as a decoding error; its exit status says nothing here.
  /usr/bin/time -f "%M" -o "$dir/rss" "$@" >/dev/null 2>&1 || true
  t1=$(date +%s%N)
  echo "$(( (t1 - t0) / 1000 )) $(tail -n 1 "$dir/rss")"
}
names=(nolk jobs1 fpcalc flac long)
cmds=("$tool signature $dir/song.wav" "$tool signature --jobs 1 $dir/song.wav" "fpcalc -raw -length 600 $dir/song.wav"
      "$tool signature $dir/song48.flac" "$tool signature $dir/long.wav")
for k in "${!names[@]}"; do : > "$dir/${names[$k]}"; done
for _ in 1 2 3 4 5 6 7; do
  for k in "${!names[@]}"; do once ${cmds[$k]} >> "$dir/${names[$k]}"; done
done
median() { sort -n -k"$2" "$1" | awk -v c="$2" '{v[NR]=$c} END{print v[int((NR+1)/2)]}'; }
row() { printf "%-40s %8.3f s %8.1f MB\n" "$1" "$(awk "BEGIN{print $(median "$dir/$2" 1)/1e6}")" "$(awk "BEGIN{print $(median "$dir/$2" 2)/1024}")"; }
printf "%-40s %10s %11s\n" "" "median" "peak RSS"
row "nolk-audio signature, 10 min WAV" nolk
row "nolk-audio signature --jobs 1" jobs1
row "fpcalc -raw -length 600" fpcalc
row "nolk-audio signature, 48 kHz FLAC" flac
row "nolk-audio signature, 2 h WAV" long
t() { median "$dir/$1" 1; }
m() { median "$dir/$1" 2; }
echo
echo "fpcalc / nolk-audio time:        $(awk "BEGIN{printf \"%.2f\", $(t fpcalc)/$(t nolk)}")x (--jobs 1: $(awk "BEGIN{printf \"%.2f\", $(t fpcalc)/$(t jobs1)}")x)"
echo "nolk-audio / fpcalc peak RSS:    $(awk "BEGIN{printf \"%.2f\", $(m nolk)/$(m fpcalc)}")"
echo "48 kHz FLAC / WAV time:          $(awk "BEGIN{printf \"%.2f\", $(t flac)/$(t nolk)}")x, peak RSS $(awk "BEGIN{printf \"%.2f\", $(m flac)/$(m nolk)}")"
echo "2 h / 10 min peak RSS:           $(awk "BEGIN{printf \"%.2f\", $(m long)/$(m nolk)}")"
