#!/usr/bin/env bash
# Fails when the shared object exports any symbol other than the library's own C and JNI entry
# points (C++ runtime and template instantiations included).
set -euo pipefail
lib=$1
syms=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort -u)
bad=$(grep -vE '^(nolk_audio_[a-z_]+|Java_quor_nolk_audio_NolkAudio_[A-Za-z]+)$' <<<"$syms" || true)
if [ -n "$bad" ]; then
  echo "unexpected exported symbols:"; echo "$bad"; exit 1
fi
for f in decode_wav free signature_pcm signature_wav index_new index_add match index_free voices_pcm; do
  grep -qx "nolk_audio_$f" <<<"$syms" || { echo "missing export nolk_audio_$f"; exit 1; }
done
soname=$(readelf -d "$lib" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[ "$soname" = "libnolk_audio.so.0" ] || { echo "unexpected SONAME '$soname'"; exit 1; }
echo "exports ok: $(wc -l <<<"$syms") symbols, SONAME $soname"
