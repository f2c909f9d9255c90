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
# Exactly the fourteen C entry points and the engine's twenty-seven, and the twenty-eight JNI ones when
# the bindings are built.
c_expected=$(printf 'nolk_audio_%s\n' decode_wav free signature_pcm signature_wav index_new index_add \
  index_add_signature match match_signature index_free voices_pcm fine_signature_pcm fine_signature_wav \
  index_add_fine_signature \
  confidence identified_at accepted local_score local_at accepted_local query_pcm query_signature query_free identify identify_merge \
  query_fine_signature search search_from \
  timeline_new timeline_search timeline_feed timeline_finish timeline_free wav_refusal \
  collection_new collection_add_signature collection_add_fine_signature collection_free duplicates_of duplicates_search \
  duplicates_merge | sort)
c_found=$(grep '^nolk_audio_' <<<"$syms" || true)
[ "$c_found" = "$c_expected" ] || { echo "C exports differ:"; diff <(echo "$c_expected") <(echo "$c_found"); exit 1; }
jni_expected=$(printf 'Java_quor_nolk_audio_NolkAudio_%sNative\n' decodeWav signaturePcm signatureWav indexNew \
  indexAdd indexAddSignature match indexFree voicesPcm fineSignaturePcm fineSignatureWav indexAddFineSignature \
  confidence identifiedAt accepted acceptedLocal queryPcm queryFree identify timelineNew timelineFeed timelineFinish timelineFree \
  querySignature queryFineSignature search searchFrom \
  wavRefusal | sort)
jni_found=$(grep '^Java_' <<<"$syms" || true)
if [ -n "$jni_found" ] && [ "$jni_found" != "$jni_expected" ]; then
  echo "JNI exports differ:"; diff <(echo "$jni_expected") <(echo "$jni_found"); exit 1
fi
soname=$(readelf -d "$lib" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[ "$soname" = "libnolk_audio.so.0" ] || { echo "unexpected SONAME '$soname'"; exit 1; }
echo "exports ok: $(wc -l <<<"$syms") symbols, SONAME $soname"
