#!/usr/bin/env bash
# `nolk-audio signature` against Chromaprint's `fpcalc -raw -length 600` on the same 10-minute
# 44.1 kHz 16-bit stereo WAV file, as whole processes: best-of-5 wall time and peak memory.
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
measure() {  # best wall time and its peak RSS over 5 runs
  local best=999 rss=0
  for _ in 1 2 3 4 5; do
    # fpcalc reports the end of the file as a decoding error; its exit status says nothing here.
    /usr/bin/time -f "%e %M" -o "$dir/t" "$@" >/dev/null 2>&1 || true
    read -r t m < <(tail -n 1 "$dir/t")
    if awk "BEGIN{exit !($t < $best)}"; then best=$t rss=$m; fi
  done
  echo "$best $rss"
}
read -r nt nm < <(measure "$tool" signature "$dir/song.wav")
read -r ft fm < <(measure fpcalc -raw -length 600 "$dir/song.wav")
printf "%-34s %8s %10s\n" "10 min, 44.1 kHz 16-bit stereo" "time" "peak RSS"
printf "%-34s %7.2fs %8.1f MB\n" "nolk-audio signature" "$nt" "$(awk "BEGIN{print $nm/1024}")"
printf "%-34s %7.2fs %8.1f MB\n" "fpcalc -raw -length 600" "$ft" "$(awk "BEGIN{print $fm/1024}")"
