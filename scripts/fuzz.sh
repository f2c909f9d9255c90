#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS (default 60) on the
# seed corpus (generated WAV files of every encoding, PCM, builder sequences) and the golden
# inputs. A crash leaves its reproducer in build/fuzz/findings/; copy it into
# fuzz/regressions/<target>/ and it replays in every test run from then on.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
bash scripts/setup.sh
cmake --preset fuzz >/dev/null
targets=(decode_wav signature_wav signature_pcm index_sequence index_add_signature voices identify timeline wav_refusal duplicates search)
cmake --build --preset fuzz -j "$(nproc)" --target nolk_make_corpus "${targets[@]/#/fuzz_}"
corpus=build/fuzz/corpus findings=build/fuzz/findings
mkdir -p "$findings"
build/fuzz/fuzz/nolk_make_corpus "$corpus"
for t in "${targets[@]}"; do
  extra=()
  case $t in decode_wav|signature_wav|wav_refusal) extra=(tests/golden/blobs) ;; esac
  mkdir -p "$corpus/$t" "fuzz/regressions/$t"
  echo "fuzzing $t for ${seconds}s"
  build/fuzz/fuzz/fuzz_$t -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=4096 \
    -timeout=30 -print_final_stats=1 -artifact_prefix="$findings/$t-" \
    "$corpus/$t" "fuzz/regressions/$t" "${extra[@]}" 2>&1 | grep -E "^(#[0-9]+ +DONE|stat::number_of_executed_units|==[0-9]+==ERROR|SUMMARY)" || true
  if ls "$findings/$t-"* >/dev/null 2>&1; then
    echo "fuzz_$t found a failing input: $(ls "$findings/$t-"*)"; exit 1
  fi
done
echo "fuzzing: no findings"
