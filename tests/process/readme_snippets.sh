#!/usr/bin/env bash
# The README's C and Java examples compile as written, and the Java one runs with the shared
# object named by a relative path, as the README's own command names it; its first Python
# example runs as written with Debian's python3 (numpy, soundfile) on files the tool makes.
# Usage: readme_snippets.sh SOURCE_DIR LIBRARY TOOL [JAR JAVAC JAVA]
set -euo pipefail
src=$1 lib=$2 tool=$3 jar=${4:-} javac=${5:-} java=${6:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
snippet() { awk -v fence="\`\`\`$1" '$0 == fence {f = 1; next} /^```/ {f = 0} f' "$src/README.md"; }
# The first block of a language only.
first_snippet() { awk -v fence="\`\`\`$1" '$0 == fence && !done {f = 1; next} /^```/ && f {f = 0; done = 1} f' "$src/README.md"; }

# C: the example is the body of a function over the names it uses.
{
  snippet c | grep '^#include'
  echo '#include <stdio.h>'
  echo 'void example(size_t n_refs, const uint8_t *const *ref_pcm, const size_t *ref_len,'
  echo '             const uint8_t *query_pcm, size_t query_len) {'
  snippet c | grep -v '^#include'
  echo '}'
} >"$tmp/example.c"
test -s "$tmp/example.c"
cc -std=c99 -pedantic -Wall -Wextra -Werror -I"$src/include" -c "$tmp/example.c" -o "$tmp/example.o"
echo "README C example: compiles"

# Python: the example after the names it uses, run on three references and an excerpt of one.
mkdir "$tmp/py"
for s in 0 1 2; do "$tool" voices --seed $s --seconds 10 -o "$tmp/py/ref$s.wav" >/dev/null; done
sox "$tmp/py/ref1.wav" "$tmp/py/excerpt.wav" trim 2 5
{
  echo 'reference_paths = ["ref0.wav", "ref1.wav", "ref2.wav"]'
  first_snippet python
} >"$tmp/py/example.py"
grep -q 'nolk_audio' "$tmp/py/example.py"
out=$(cd "$tmp/py" && PYTHONPATH="$src/python" NOLK_AUDIO_LIBRARY="$lib" /usr/bin/python3 example.py)
# ref1, its excerpt starting 2 s in (the offset is the reference's time against the query's).
awk '$1 == 1 && $2 > -2.05 && $2 < -1.95 && NF == 4 {ok = 1} END {exit !ok}' <<<"$out" ||
  { echo "README Python example printed: $out"; exit 1; }
echo "README Python example: runs and identifies the excerpt"

[ -n "$jar" ] || exit 0
# Java: likewise, then run on synthetic references and a song.wav made by the tool.
{
  snippet java | grep '^import'
  echo 'import java.nio.file.*;'
  echo 'import java.util.*;'
  echo 'public class Example {'
  echo '  static void example(List<byte[]> references, byte[] queryPcm) throws Exception {'
  snippet java | grep -v '^import'
  echo '  }'
  echo '  public static void main(String[] args) throws Exception {'
  echo '    List<byte[]> refs = new ArrayList<>();'
  echo '    for (int s = 0; s < 3; ++s) refs.add(NolkAudio.voicesPcm(s, 44100 * 10));'
  echo '    example(refs, Arrays.copyOfRange(refs.get(1), 4 * 2048 * 20, 4 * 2048 * 150));'
  echo '  }'
  echo '}'
} >"$tmp/Example.java"
"$javac" --release 17 -Xlint:all -Werror -cp "$jar" -d "$tmp" "$tmp/Example.java"
echo "README Java example: compiles"
cd "$tmp"
mkdir lib && ln -s "$lib" lib/libnolk_audio.so
"$tool" voices --seed 2 --seconds 5 -o song.wav >/dev/null
out=$("$java" -Dnolk.audio.library=lib/libnolk_audio.so -cp "$jar:." Example)
grep -q '^identified' <<<"$out" || { echo "$out"; exit 1; }
echo "README Java example: runs with a relative library path"
