#!/usr/bin/env bash
# Catalogues, measured side by side in one run and quoted as ratios:
#  - loading 10,000 three-minute references from a catalogue into an index, against analysing
#    them (analysis timed on FILES real files, scaled to 10,000);
#  - the catalogue's size on disk against the signature streams it holds;
#  - `catalogue add --jobs 2` against `--jobs 1`, in references per second.
# The 10,000 rows are the FILES real signatures repeated under other names (SQL copies rows).
# Not part of CI: it writes FILES three-minute WAV files (31 MB each) to a temporary folder.
set -euo pipefail
cd "$(dirname "$0")/.."
files=${FILES:-10}
refs=${REFS:-10000}
tool=build/release/tools/nolk-audio
[ -x "$tool" ] || { cmake --preset release >/dev/null && cmake --build --preset release >/dev/null; }
command -v sqlite3 >/dev/null && [ -x /usr/bin/time ] || { apt-get update -qq && apt-get install -y -qq sqlite3 time >/dev/null; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/refs"
for i in $(seq 1 "$files"); do "$tool" voices --seed "$i" --seconds 180 -o "$dir/refs/$i.wav" >/dev/null; done
"$tool" voices --seed 1 --seconds 8 -o "$dir/query.wav" >/dev/null
json() { sed -n "s/.*\"$1\":\([0-9.e+-]*\).*/\1/p"; }
now() { date +%s.%N; }

# Analysis: the references indexed from their files on one thread.
analyse=$("$tool" match --json --jobs 1 --ref "$dir/refs" "$dir/query.wav" | json index_seconds)

# Adding: the same files into fresh catalogues on one and on two threads, alternately, five
# times each; the median of each.
add_once() {
  local t0 t1
  rm -f "$dir/add.db"*
  t0=$(now); "$tool" catalogue add --jobs "$1" "$dir/add.db" "$dir/refs" >/dev/null; t1=$(now)
  awk "BEGIN{print $t1 - $t0}"
}
: > "$dir/add1"; : > "$dir/add2"
for _ in 1 2 3 4 5; do add_once 1 >> "$dir/add1"; add_once 2 >> "$dir/add2"; done
median() { sort -g "$1" | awk '{v[NR]=$1} END{print v[int((NR+1)/2)]}'; }
add1=$(median "$dir/add1")
add2=$(median "$dir/add2")

# A catalogue of $refs references: the real rows, then copies of them under other names.
"$tool" catalogue add --jobs 2 "$dir/big.db" "$dir/refs" >/dev/null
sqlite3 "$dir/big.db" "WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < $refs / $files - 1)
  INSERT INTO refs(name, path, size, mtime_ns, hash, sample_rate, channels, seconds, frames, peaks, signature, added_at)
  SELECT name || '#' || n, path || '#' || n, size, mtime_ns, hash + n, sample_rate, channels, seconds, frames, peaks,
         signature, added_at FROM refs, k ORDER BY n, refs.id;
  PRAGMA wal_checkpoint(TRUNCATE);" >/dev/null
info=$("$tool" catalogue info --json "$dir/big.db")
count=$(echo "$info" | json references)
disk=$(echo "$info" | json size_on_disk)
streams=$(echo "$info" | json signature_bytes)
# Loading: best of 3 (index_seconds covers opening the file, reading every row and adding it).
# The CPU time of the whole process (user + system) is quoted too: on a shared machine the wall
# time depends on what else runs.
load=999 cpu=0
for _ in 1 2 3; do
  t=$(/usr/bin/time -f "%U %S" -o "$dir/time" "$tool" match --json --jobs 1 --catalogue "$dir/big.db" "$dir/query.wav" | json index_seconds)
  if awk "BEGIN{exit !($t < $load)}"; then load=$t; cpu=$(awk '{print $1 + $2}' "$dir/time"); fi
done

awk -v f="$files" -v n="$count" -v a="$analyse" -v l="$load" -v d="$disk" -v s="$streams" -v a1="$add1" -v a2="$add2" -v c="$cpu" 'BEGIN {
  per = a / f
  printf "analysis, one thread        %8.3f s per reference (%d three-minute files in %.2f s)\n", per, f, a
  printf "load, one thread            %8.3f s for %d references (%.3f s per 10,000)\n", l, n, l * 10000 / n
  printf "load, CPU time of the process %6.3f s\n", c
  printf "load vs analysis            %8.0fx faster\n", per * n / l
  printf "size on disk vs streams     %8.3fx (%d bytes for %d bytes of streams)\n", d / s, d, s
  printf "add --jobs 1                %8.2f refs/s\n", f / a1
  printf "add --jobs 2                %8.2f refs/s (%.2fx --jobs 1)\n", f / a2, a1 / a2
}'
