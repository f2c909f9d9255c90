#!/usr/bin/env bash
# Runs the match benchmark over catalogue sizes and draws docs/match-time.png with gnuplot.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v gnuplot >/dev/null || { apt-get update -qq && apt-get install -y -qq gnuplot-nox >/dev/null; }
cmake --preset release >/dev/null && cmake --build --preset release --target nolk_bench_match >/dev/null
data=$(mktemp)
trap 'rm -f "$data"' EXIT
build/release/bench/nolk_bench_match --benchmark_filter='^BM_match/' --benchmark_format=csv 2>/dev/null |
  awk -F, '/^"BM_match\//{split($1, a, "/"); gsub(/"/, "", a[2]); print a[2], $3}' >"$data"
cat "$data"
gnuplot <<GP
set terminal pngcairo size 800,500 font ",11"
set output "docs/match-time.png"
set title "One nolk\\\\_audio\\\\_match of a 10 s query against 3-minute references"
set xlabel "references in the builder"
set ylabel "time per match (ms)"
set logscale xy
set grid
set key left top
plot "$data" using 1:2 with linespoints lw 2 pt 7 title "measured", \
     "$data" using 1:(\$1 * 0.332) with lines dt 2 title "1 ns per vote"
GP
echo "wrote docs/match-time.png"
