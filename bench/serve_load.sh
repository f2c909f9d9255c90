#!/usr/bin/env bash
# A bounded loopback load run of `nolk-audio serve`: a catalogue of REFS synthetic references
# (REF_SECONDS each), 10 s queries cut from them posted as raw PCM, wrk for DURATION seconds
# with the server answering on 1 and then 2 threads. Prints requests per second, p50/p99
# latency, errors, the server's peak memory and the index's own size.
# Usage: bench/serve_load.sh [BUILD_DIR]   (REFS=1000 REF_SECONDS=60 DURATION=15 by default)
set -euo pipefail
build=${1:-build/release}
tool=$(realpath "$build/tools/nolk-audio")
refs=${REFS:-1000} ref_seconds=${REF_SECONDS:-60} duration=${DURATION:-15}
work=${WORK:-/var/tmp/nolk-serve-load}
mkdir -p "$work/refs"
cd "$work"
if [ ! -f catalogue.db ] || [ "$(cat refs.count 2>/dev/null)" != "$refs x $ref_seconds" ]; then
  rm -rf refs catalogue.db* && mkdir refs
  echo "making $refs references of $ref_seconds s"
  for ((i = 0; i < refs; ++i)); do "$tool" voices --seed $((1000 + i)) --seconds "$ref_seconds" -o "refs/r$i.wav" >/dev/null; done
  "$tool" catalogue add catalogue.db refs >/dev/null
  cp refs/r7.wav source.wav
  rm -rf refs && mkdir refs
  echo "$refs x $ref_seconds" >refs.count
fi
# The query: 10 s of reference 7 from 12 s in (REF_SECONDS >= 22), as little-endian 32-bit PCM
# (audio/L32): the samples after the 44-byte header of the tool's WAV file.
dd if=source.wav of=query.pcm iflag=skip_bytes,count_bytes skip=$((44 + 4 * 44100 * 12)) count=$((4 * 44100 * 10)) status=none
cat >post.lua <<'LUA'
local f = io.open("query.pcm", "rb")
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "audio/L32"
LUA
rm -f latency.dat
for threads in 1 2; do
  log=$(mktemp)
  "$tool" serve --catalogue catalogue.db --listen 127.0.0.1:0 --threads "$threads" 2>"$log" &
  pid=$!
  port=""
  for _ in $(seq 200); do
    port=$(grep -oE '127\.0\.0\.1:[0-9]+' "$log" | head -1 | cut -d: -f2 || true)
    [ -n "$port" ] && curl -sf "http://127.0.0.1:$port/v1/health" >/dev/null && break
    sleep 0.1
  done
  [ -n "$port" ] || { cat "$log"; kill "$pid"; exit 1; }
  url="http://127.0.0.1:$port/v1/identify?channels=1"
  curl -sf -X POST -H 'Content-Type: audio/L32' --data-binary @query.pcm "$url" | head -c 300; echo
  echo "== server on $threads thread(s), wrk -t2 -c4 -d${duration}s"
  wrk -t2 -c4 -d"${duration}s" --timeout 30s --latency -s post.lua "$url" >wrk-$threads.txt
  grep -E "Requests/sec|50%|99%|Non-2xx|Socket errors|requests in" wrk-$threads.txt
  # Latency percentiles in ms, for the plot.
  awk -v t="$threads" '/^ +(50|75|90|99)%/ {v = $2; u = v; gsub(/[0-9.]/, "", u); sub(/[a-z]+$/, "", v);
    f = u == "s" ? 1000 : u == "us" ? 0.001 : 1; print t, $1 + 0, v * f}' wrk-$threads.txt >>latency.dat
  index=$(curl -sf "http://127.0.0.1:$port/metrics" | grep -E '^nolk_index_signature_bytes' | awk '{print $2}')
  peak=$(awk '/VmHWM/ {print $2 * 1024}' /proc/$pid/status)
  echo "server peak memory $((peak / 1024)) KiB; signature streams held $((${index%.*} / 1024)) KiB"
  kill -TERM "$pid"; wait "$pid" || true
  rm -f "$log"
done

if [ -n "${PLOT:-}" ] && command -v gnuplot >/dev/null; then
  gnuplot <<GP
set terminal pngcairo size 800,450 font ",11"
set output "$PLOT"
set title "nolk-audio serve: 10 s queries against $refs references, 4 connections"
set xlabel "percentile"
set ylabel "latency (ms)"
set grid
set key left top
set xtics ("p50" 50, "p75" 75, "p90" 90, "p99" 99)
plot "< awk '\$1 == 1' $work/latency.dat" using 2:3 with linespoints lw 2 title "1 thread", \
     "< awk '\$1 == 2' $work/latency.dat" using 2:3 with linespoints lw 2 title "2 threads"
GP
  echo "plot: $PLOT"
fi
