#!/usr/bin/env bash
# Runs the match benchmark over catalogue sizes and draws docs/match-time.png with gnuplot:
# today's increment kernel beside the production path (bit-sliced kernel where it is cheaper),
# at the benchmark's density of about 5 peaks a frame.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v gnuplot >/dev/null || { apt-get update -qq && apt-get install -y -qq gnuplot-nox >/dev/null; }
cmake --preset release >/dev/null && cmake --build --preset release --target nolk_bench_match >/dev/null
data=$(mktemp)
trap 'rm -f "$data"' EXIT
# CPU time (column 4): the machine is shared, and wall time counts other processes' turns.
build/release/bench/nolk_bench_match --benchmark_filter='^BM_(increment|match)/0/' --benchmark_format=csv 2>/dev/null |
  awk -F, '/^"BM_(increment|match)\/0\//{split($1, a, "/"); gsub(/"/, "", a[1]); gsub(/"/, "", a[3]); t[a[3]] = t[a[3]] " " $4; k = a[1]}
           END {for (n in t) print n, t[n]}' | sort -n >"$data"
cat "$data"
gnuplot <<GP
set terminal pngcairo size 800,500 font ",11"
set output "docs/match-time.png"
set title "One nolk\\\\_audio\\\\_match of a 10 s query against 3-minute references, about 5 peaks a frame"
set xlabel "references in the builder"
set ylabel "CPU time per match (ms)"
set logscale xy
set grid
set key left top
plot "$data" using 1:2 with linespoints lw 2 pt 7 title "one increment per vote (before)", \
     "$data" using 1:3 with linespoints lw 2 pt 5 title "bit-sliced counters (now)", \
     "$data" using 1:(\$1 * 0.332) with lines dt 2 title "1 ns per vote"
GP
echo "wrote docs/match-time.png"
