// JNI bindings of quor.nolk.audio.NolkAudio: copy the Java array in, call the C export, copy the
// result out, release the native output, report the status in status[0]. They throw nothing of
// their own; a pending Java exception (a refused array, a status array of length 0) reaches the
// caller when the native method returns.
#include <jni.h>

#include <cstdint>
#include <limits>
#include <memory>

#include "nolk_audio.h"
#include "nolk_audio_engine.h"
#include "nolk_audio_streams.h"
#include "quor_nolk_audio_NolkAudio.h"

namespace ffi::jni {
namespace {

// Writes only element 0, passing the engine's status code to Java unchanged; every binding reports
// through this.
void put_status(JNIEnv *env, jintArray status, std::int32_t value) {
    const jint v = value;
    env->SetIntArrayRegion(status, 0, 1, &v);
}

// A native copy of a Java byte array, exactly its length. An empty array gets a valid address
// without an allocation, since the C exports refuse null.
struct Input {
    // Null when the Java array was empty; size is then 0.
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
    // Goes through nolk_audio_input, so an empty input still hands the C exports a non-null
    // pointer with size 0.
    const std::uint8_t *data() const { return nolk_audio_input(bytes.get()); }
};

// Reads the length once and copies all n bytes with one region call; for n == 0 nothing is
// allocated or copied. The returned Input owns the copy, so it must live until the C call that
// reads in.data() returns.
Input copy_in(JNIEnv *env, jbyteArray array) {
    Input in;
    const jsize n = env->GetArrayLength(array);
    if (n > 0) {
        in.size = static_cast<std::size_t>(n);
        in.bytes.reset(new std::uint8_t[in.size]);
        // jbyte and std::uint8_t have the same size, so each signed Java byte arrives as its
        // two's-complement bit pattern.
        env->GetByteArrayRegion(array, 0, n, reinterpret_cast<jbyte *>(in.bytes.get()));
    }
    return in;
}

// Steps 6 and 7 of every binding that returns bytes: a Java array of the output, the native
// output released either way. An output too long for a Java array is reported as -2, never
// handed to the JVM as a truncated length.
jbyteArray copy_out(JNIEnv *env, jintArray status, std::uint8_t *out, std::size_t len) {
    // jsize is a 32-bit jint: an output of 2^31 bytes, one more than 2147483647, is refused here
    // rather than wrapping to a negative length.
    if (len > static_cast<std::size_t>(std::numeric_limits<jsize>::max())) {
        // Java never sees the native pointer, so it is freed on every path before returning.
        nolk_audio_free(out, len);
        put_status(env, status, NOLK_AUDIO_FAILED);
        return nullptr;
    }
    const jsize n = static_cast<jsize>(len);
    // NewByteArray returns null when the JVM cannot allocate, with an OutOfMemoryError pending;
    // the status still becomes the failure code.
    jbyteArray array = env->NewByteArray(n);
    if (array == nullptr) {
        nolk_audio_free(out, len);
        put_status(env, status, NOLK_AUDIO_FAILED);
        return nullptr;
    }
    // A zero-length output yields an empty Java array, and out is never read in that case.
    if (n > 0) env->SetByteArrayRegion(array, 0, n, reinterpret_cast<const jbyte *>(out));
    // OK is written only after the Java array holds the bytes.
    nolk_audio_free(out, len);
    put_status(env, status, NOLK_AUDIO_OK);
    return array;
}

// The shape of the four bindings that take an array and return one.
template <class Call>
jbyteArray bytes_to_bytes(JNIEnv *env, jbyteArray input, jintArray status, Call call) {
    // Without env nothing can be reported, and without status there is nowhere to put a code, so
    // both cases just return null.
    if (env == nullptr || status == nullptr) return nullptr;
    // A null Java array is refused before any copy is made.
    if (input == nullptr) {
        put_status(env, status, NOLK_AUDIO_BAD_ARGUMENT);
        return nullptr;
    }
    const Input in = copy_in(env, input);
    std::uint8_t *out = nullptr;
    std::size_t len = 0;
    // call forwards the copied bytes and their size to one C export, which on OK leaves a native
    // buffer of len bytes in out.
    const std::int32_t rc = call(in, &out, &len);
    // Any non-OK code from the export is passed to Java unchanged, and the result is null.
    if (rc != NOLK_AUDIO_OK) {
        put_status(env, status, rc);
        return nullptr;
    }
    return copy_out(env, status, out, len);
}

// Runs the body of a binding; an exception (exhausted memory) ends the process instead of
// unwinding into the JVM. The generated declarations carry no noexcept, so it lives here.
template <class F>
auto no_unwind(F body) noexcept {
    // The body's return type becomes the binding's return type, so each lambda that returns null
    // on one path and an array on another names its return type to make all its returns agree.
    return body();
}

// A Java long carries the native pointer; going through std::intptr_t keeps the round trip with
// as_jlong exact, and 0 becomes a null pointer.
NolkAudioIndex *as_handle(jlong handle) {
    return reinterpret_cast<NolkAudioIndex *>(static_cast<std::intptr_t>(handle));
}

// The same round trip for query handles.
NolkAudioQuery *as_query(jlong handle) { return reinterpret_cast<NolkAudioQuery *>(static_cast<std::intptr_t>(handle)); }

// The same round trip for timeline handles.
NolkAudioTimeline *as_timeline(jlong handle) {
    return reinterpret_cast<NolkAudioTimeline *>(static_cast<std::intptr_t>(handle));
}

template <class T>
jlong as_jlong(T *pointer) {
    // The inverse of as_handle, as_query and as_timeline: a null pointer becomes 0, the value Java
    // reads as no handle.
    return static_cast<jlong>(reinterpret_cast<std::intptr_t>(pointer));
}

// A Java count (votes, peaks) as the engine's 32-bit one: negative is 0, past 2^32 - 1 saturates
// (the engine counts more votes than peaks as one per peak, so saturating keeps the verdict).
std::uint32_t count32(jlong value) {
    // -5 gives 0, 5000000000 gives 4294967295, and values in range pass unchanged.
    if (value < 0) return 0;
    return value > jlong{std::numeric_limits<std::uint32_t>::max()} ? std::numeric_limits<std::uint32_t>::max()
                                                                     : static_cast<std::uint32_t>(value);
}

// Negative tries become 0; non-negative values are converted directly.
std::size_t tries_of(jlong tries) { return tries < 0 ? 0 : static_cast<std::size_t>(tries); }

// The two outputs of a fine signature as a Java byte[2][]: the signature stream, then the bins
// stream; both native outputs released either way. Null (status -2) when the JVM refuses an array.
jobjectArray copy_out_pair(JNIEnv *env, jintArray status, std::uint8_t *sig, std::size_t sig_len, std::uint8_t *bins,
                           std::size_t bins_len) {
    // The byte[] class types the outer array as byte[][]; if the lookup fails (null, with an
    // exception pending), the pair is refused like a failed allocation.
    jclass bytes_class = env->FindClass("[B");
    jobjectArray pair = bytes_class == nullptr ? nullptr : env->NewObjectArray(2, bytes_class, nullptr);
    // Both outputs are still native here, so both are freed.
    if (pair == nullptr) {
        nolk_audio_free(sig, sig_len);
        nolk_audio_free(bins, bins_len);
        put_status(env, status, NOLK_AUDIO_FAILED);
        return nullptr;
    }
    // copy_out frees sig and sets the status whatever its outcome; on failure only bins is still
    // owned here.
    jbyteArray first = copy_out(env, status, sig, sig_len);
    if (first == nullptr) {
        nolk_audio_free(bins, bins_len);
        return nullptr;
    }
    // Element 0 is the signature stream and element 1 the bins stream.
    env->SetObjectArrayElement(pair, 0, first);
    // This copy_out writes status[0] again and frees bins either way, so nothing is left to free
    // when it fails.
    jbyteArray second = copy_out(env, status, bins, bins_len);
    // On failure the half-filled pair is dropped to the garbage collector, with the failure code
    // already in status.
    if (second == nullptr) return nullptr;
    env->SetObjectArrayElement(pair, 1, second);
    return pair;
}

// The shape of the two fine-signature bindings: an input array in, the pair out.
template <class Call>
jobjectArray bytes_to_pair(JNIEnv *env, jbyteArray input, jintArray status, Call call) {
    if (env == nullptr || status == nullptr) return nullptr;
    if (input == nullptr) {
        put_status(env, status, NOLK_AUDIO_BAD_ARGUMENT);
        return nullptr;
    }
    const Input in = copy_in(env, input);
    std::uint8_t *sig = nullptr, *bins = nullptr;
    std::size_t sig_len = 0, bins_len = 0;
    // The export fills two native buffers, and copy_out_pair releases both.
    const std::int32_t rc = call(in, &sig, &sig_len, &bins, &bins_len);
    if (rc != NOLK_AUDIO_OK) {
        put_status(env, status, rc);
        return nullptr;
    }
    return copy_out_pair(env, status, sig, sig_len, bins, bins_len);
}

// The shape of the bindings that make a handle: status[0] and the handle, 0 when refused.
template <class Make>
jlong make_handle(JNIEnv *env, jintArray status, Make make) {
    // Once env and status exist, a status is always written; the handle stays 0 unless make stores
    // one, so Java can treat 0 as no handle.
    if (env == nullptr || status == nullptr) return 0;
    jlong handle = 0;
    // make runs before put_status and stores a handle only when its export returned OK.
    put_status(env, status, make(&handle));
    return handle;
}

}  // namespace
}  // namespace ffi::jni

using namespace ffi::jni;

extern "C" {

JNIEXPORT jbyteArray JNICALL Java_quor_nolk_audio_NolkAudio_decodeWavNative(JNIEnv *env, jclass,
                                                                            jbyteArray wav,
                                                                            jintArray status) {
    return no_unwind([&] {
        // The capture-less lambda forwards only the copied bytes and their size.
        return bytes_to_bytes(env, wav, status, [](const Input &in, std::uint8_t **out, std::size_t *len) {
            return nolk_audio_decode_wav(in.data(), in.size, out, len);
        });
    });
}

JNIEXPORT jbyteArray JNICALL Java_quor_nolk_audio_NolkAudio_signaturePcmNative(
    JNIEnv *env, jclass, jbyteArray pcm, jint channels, jintArray status) {
    return no_unwind([&] {
        // channels is cast with static_cast<std::uint32_t>, so a negative jint arrives as a large
        // count (-1 as 4294967295), left to the export to judge.
        return bytes_to_bytes(env, pcm, status, [channels](const Input &in, std::uint8_t **out, std::size_t *len) {
            return nolk_audio_signature_pcm(in.data(), in.size, static_cast<std::uint32_t>(channels), out, len);
        });
    });
}

JNIEXPORT jbyteArray JNICALL Java_quor_nolk_audio_NolkAudio_signatureWavNative(JNIEnv *env, jclass,
                                                                               jbyteArray wav,
                                                                               jintArray status) {
    return no_unwind([&] {
        return bytes_to_bytes(env, wav, status, [](const Input &in, std::uint8_t **out, std::size_t *len) {
            return nolk_audio_signature_wav(in.data(), in.size, out, len);
        });
    });
}

JNIEXPORT jobjectArray JNICALL Java_quor_nolk_audio_NolkAudio_fineSignaturePcmNative(JNIEnv *env, jclass, jbyteArray pcm,
                                                                                    jint channels, jintArray status) {
    return no_unwind([&] {
        return bytes_to_pair(env, pcm, status,
                             [channels](const Input &in, std::uint8_t **sig, std::size_t *sig_len, std::uint8_t **bins,
                                        std::size_t *bins_len) {
                                 // Same input as signaturePcmNative, but the result is the pair of
                                 // the signature and bins streams.
                                 return nolk_audio_fine_signature_pcm(in.data(), in.size, static_cast<std::uint32_t>(channels),
                                                                      sig, sig_len, bins, bins_len);
                             });
    });
}

JNIEXPORT jobjectArray JNICALL Java_quor_nolk_audio_NolkAudio_fineSignatureWavNative(JNIEnv *env, jclass, jbyteArray wav,
                                                                                    jintArray status) {
    return no_unwind([&] {
        return bytes_to_pair(env, wav, status,
                             [](const Input &in, std::uint8_t **sig, std::size_t *sig_len, std::uint8_t **bins,
                                std::size_t *bins_len) {
                                 // The WAV form of the fine signature; the file's own header
                                 // supplies the channel count.
                                 return nolk_audio_fine_signature_wav(in.data(), in.size, sig, sig_len, bins, bins_len);
                             });
    });
}

JNIEXPORT jlong JNICALL Java_quor_nolk_audio_NolkAudio_indexNewNative(JNIEnv *env, jclass) {
    return no_unwind([&] {
        // jlong{0} gives both returns of the lambda the same type; there is no status array, so 0
        // is the only sign of refusal.
        if (env == nullptr) return jlong{0};
        // A null index from the export also reaches Java as 0.
        return static_cast<jlong>(reinterpret_cast<std::intptr_t>(nolk_audio_index_new()));
    });
}

JNIEXPORT void JNICALL Java_quor_nolk_audio_NolkAudio_indexAddNative(JNIEnv *env, jclass, jlong handle,
                                                                     jbyteArray pcm, jint channels,
                                                                     jintArray status) {
    return no_unwind([&] {
        if (env == nullptr || status == nullptr) return;
        // put_status returns void, so returning its call both reports the refusal and ends the
        // lambda.
        if (pcm == nullptr) return put_status(env, status, NOLK_AUDIO_BAD_ARGUMENT);
        const Input in = copy_in(env, pcm);
        // The copy stays alive through nolk_audio_index_add, and the export's status goes straight
        // to status[0]; nothing is copied back to Java.
        put_status(env, status,
                   nolk_audio_index_add(as_handle(handle), in.data(), in.size, static_cast<std::uint32_t>(channels)));
    });
}

JNIEXPORT void JNICALL Java_quor_nolk_audio_NolkAudio_indexAddSignatureNative(JNIEnv *env, jclass, jlong handle,
                                                                              jbyteArray signature,
                                                                              jintArray status) {
    return no_unwind([&] {
        if (env == nullptr || status == nullptr) return;
        if (signature == nullptr) return put_status(env, status, NOLK_AUDIO_BAD_ARGUMENT);
        const Input in = copy_in(env, signature);
        // Adds an already computed signature instead of PCM; an empty array still passes as a
        // valid zero-length input.
        put_status(env, status, nolk_audio_index_add_signature(as_handle(handle), in.data(), in.size));
    });
}

JNIEXPORT void JNICALL Java_quor_nolk_audio_NolkAudio_indexAddFineSignatureNative(JNIEnv *env, jclass, jlong handle,
                                                                                  jbyteArray signature, jbyteArray bins,
                                                                                  jintArray status) {
    return no_unwind([&] {
        if (env == nullptr || status == nullptr) return;
        // Both arrays must exist; either may be empty.
        if (signature == nullptr || bins == nullptr) return put_status(env, status, NOLK_AUDIO_BAD_ARGUMENT);
        const Input sig = copy_in(env, signature);
        const Input b = copy_in(env, bins);
        // Both copies outlive the call, which reads them together.
        put_status(env, status,
                   nolk_audio_index_add_fine_signature(as_handle(handle), sig.data(), sig.size, b.data(), b.size));
    });
}

JNIEXPORT jbyteArray JNICALL Java_quor_nolk_audio_NolkAudio_matchNative(JNIEnv *env, jclass, jlong handle,
                                                                        jbyteArray pcm, jint channels,
                                                                        jintArray status) {
    return no_unwind([&] {
        // handle and channels are captured by value for the forwarding lambda.
        return bytes_to_bytes(env, pcm, status, [handle, channels](const Input &in, std::uint8_t **out, std::size_t *len) {
            return nolk_audio_match(as_handle(handle), in.data(), in.size, static_cast<std::uint32_t>(channels), out, len);
        });
    });
}

JNIEXPORT void JNICALL Java_quor_nolk_audio_NolkAudio_indexFreeNative(JNIEnv *env, jclass, jlong handle) {
    return no_unwind([&] {
        // Handle 0 is skipped, so freeing a handle that was never made does nothing.
        if (env == nullptr || handle == 0) return;
        nolk_audio_index_free(as_handle(handle));
    });
}

JNIEXPORT jbyteArray JNICALL Java_quor_nolk_audio_NolkAudio_voicesPcmNative(JNIEnv *env, jclass, jlong seed,
                                                                            jint count,
                                                                            jintArray status) {
    return no_unwind([&]() -> jbyteArray {
        if (env == nullptr || status == nullptr) return nullptr;
        // Widened with its sign, a negative count would ask for about 2^64 samples.
        if (count < 0) {
            put_status(env, status, NOLK_AUDIO_BAD_ARGUMENT);
            return nullptr;
        }
        std::uint8_t *out = nullptr;
        std::size_t len = 0;
        // The seed's bits are reinterpreted as unsigned, so -1 becomes 2^64 - 1.
        const std::int32_t rc = nolk_audio_voices_pcm(static_cast<std::uint64_t>(seed),
                                                      static_cast<std::size_t>(count), &out, &len);
        if (rc != NOLK_AUDIO_OK) {
            put_status(env, status, rc);
            return nullptr;
        }
        return copy_out(env, status, out, len);
    });
}

// ---- the engine: verdict, identify at speeds, the search, timelines, refusal texts ----

JNIEXPORT jdouble JNICALL Java_quor_nolk_audio_NolkAudio_confidenceNative(JNIEnv *, jclass, jlong query_peaks, jlong votes) {
    // Pure computation: env is not used, and both counts go through count32 first.
    return no_unwind([&] { return nolk_audio_confidence(count32(query_peaks), count32(votes)); });
}

JNIEXPORT jdouble JNICALL Java_quor_nolk_audio_NolkAudio_identifiedAtNative(JNIEnv *, jclass, jlong tries) {
    // Negative tries become 0 through tries_of.
    return no_unwind([&] { return nolk_audio_identified_at(tries_of(tries)); });
}

JNIEXPORT jboolean JNICALL Java_quor_nolk_audio_NolkAudio_acceptedNative(JNIEnv *, jclass, jlong query_peaks, jlong votes,
                                                                         jlong tries) {
    return no_unwind([&] {
        // The C bool becomes JNI_TRUE or JNI_FALSE.
        return nolk_audio_accepted(count32(query_peaks), count32(votes), tries_of(tries)) ? JNI_TRUE : JNI_FALSE;
    });
}

JNIEXPORT jboolean JNICALL Java_quor_nolk_audio_NolkAudio_acceptedLocalNative(JNIEnv *, jclass, jlong query_peaks, jlong votes,
                                                                              jlong runner_up, jlong tries) {
    return no_unwind([&] {
        // runner_up is clamped like votes before the local verdict.
        return nolk_audio_accepted_local(count32(query_peaks), count32(votes), count32(runner_up), tries_of(tries)) ? JNI_TRUE
                                                                                                                    : JNI_FALSE;
    });
}

JNIEXPORT jlong JNICALL Java_quor_nolk_audio_NolkAudio_queryPcmNative(JNIEnv *env, jclass, jbyteArray pcm, jint channels,
                                                                      jdouble speed_tolerance, jintArray status) {
    return no_unwind([&] {
        return make_handle(env, status, [&](jlong *handle) -> std::int32_t {
            // A null array is refused inside make, so the status still reaches Java through
            // make_handle.
            if (pcm == nullptr) return NOLK_AUDIO_BAD_ARGUMENT;
            const Input in = copy_in(env, pcm);
            NolkAudioQuery *query = nullptr;
            // speed_tolerance passes through as the double Java gave.
            const std::int32_t rc = nolk_audio_query_pcm(in.data(), in.size, static_cast<std::uint32_t>(channels),
                                                         speed_tolerance, &query);
            // The handle is set only on OK; otherwise Java gets 0 along with the status.
            if (rc == NOLK_AUDIO_OK) *handle = as_jlong(query);
            return rc;
        });
    });
}

JNIEXPORT jlong JNICALL Java_quor_nolk_audio_NolkAudio_querySignatureNative(JNIEnv *env, jclass, jbyteArray signature,
                                                                            jintArray status) {
    return no_unwind([&] {
        return make_handle(env, status, [&](jlong *handle) -> std::int32_t {
            if (signature == nullptr) return NOLK_AUDIO_BAD_ARGUMENT;
            const Input in = copy_in(env, signature);
            NolkAudioQuery *query = nullptr;
            const std::int32_t rc = nolk_audio_query_signature(in.data(), in.size, &query);
            if (rc == NOLK_AUDIO_OK) *handle = as_jlong(query);
            return rc;
        });
    });
}

JNIEXPORT jlong JNICALL Java_quor_nolk_audio_NolkAudio_queryFineSignatureNative(JNIEnv *env, jclass, jbyteArray signature,
                                                                                jbyteArray bins, jintArray status) {
    return no_unwind([&] {
        return make_handle(env, status, [&](jlong *handle) -> std::int32_t {
            // Both arrays must exist, as when adding a fine signature to an index.
            if (signature == nullptr || bins == nullptr) return NOLK_AUDIO_BAD_ARGUMENT;
            const Input sig = copy_in(env, signature);
            const Input b = copy_in(env, bins);
            NolkAudioQuery *query = nullptr;
            const std::int32_t rc = nolk_audio_query_fine_signature(sig.data(), sig.size, b.data(), b.size, &query);
            if (rc == NOLK_AUDIO_OK) *handle = as_jlong(query);
            return rc;
        });
    });
}

JNIEXPORT void JNICALL Java_quor_nolk_audio_NolkAudio_queryFreeNative(JNIEnv *, jclass, jlong query) {
    // The query is passed on even when it is 0, as a null pointer.
    return no_unwind([&] { nolk_audio_query_free(as_query(query)); });
}

JNIEXPORT jbyteArray JNICALL Java_quor_nolk_audio_NolkAudio_identifyNative(JNIEnv *env, jclass, jlong query, jlong handle,
                                                                           jintArray status) {
    return no_unwind([&]() -> jbyteArray {
        if (env == nullptr || status == nullptr) return nullptr;
        std::uint8_t *out = nullptr;
        std::size_t len = 0;
        // The pointer and count after the index handle are passed as null and 0; this binding
        // offers no way to set them.
        const std::int32_t rc = nolk_audio_identify(as_query(query), as_handle(handle), nullptr, 0, &out, &len);
        if (rc != NOLK_AUDIO_OK) {
            put_status(env, status, rc);
            return nullptr;
        }
        return copy_out(env, status, out, len);
    });
}

// info, when not null, receives {exhaustive, reason, voted, candidates, postings} in its first
// five elements (a shorter array is refused with -1 before the search runs).
JNIEXPORT jbyteArray JNICALL Java_quor_nolk_audio_NolkAudio_searchNative(JNIEnv *env, jclass, jlong query, jlong handle,
                                                                         jint flags, jlongArray info, jintArray status) {
    return no_unwind([&]() -> jbyteArray {
        if (env == nullptr || status == nullptr) return nullptr;
        // Checked before the search runs, so a short info array costs no search work.
        if (info != nullptr && env->GetArrayLength(info) < 5) {
            put_status(env, status, NOLK_AUDIO_BAD_ARGUMENT);
            return nullptr;
        }
        // Zero-initialised, so any field the export leaves untouched reads as 0.
        NolkAudioSearchInfo done{};
        std::uint8_t *out = nullptr;
        std::size_t len = 0;
        // flags keeps its bits when cast to unsigned, so a negative jint sets the high flag bits.
        const std::int32_t rc = nolk_audio_search(as_query(query), as_handle(handle), nullptr, 0,
                                                  static_cast<std::uint32_t>(flags), &done, &out, &len);
        if (rc != NOLK_AUDIO_OK) {
            put_status(env, status, rc);
            return nullptr;
        }
        // info is written only after a successful search; on failure its elements keep their old
        // values.
        if (info != nullptr) {
            // The four fields in jlong{} must convert without narrowing or this would not compile;
            // postings needs an explicit cast instead.
            const jlong fields[5] = {jlong{done.exhaustive}, jlong{done.reason}, jlong{done.voted}, jlong{done.candidates},
                                     static_cast<jlong>(done.postings)};
            env->SetLongArrayRegion(info, 0, 5, fields);
        }
        return copy_out(env, status, out, len);
    });
}

JNIEXPORT jlong JNICALL Java_quor_nolk_audio_NolkAudio_searchFromNative(JNIEnv *, jclass) {
    // Returns the export's value widened to jlong; neither env nor a status is used.
    return no_unwind([&] { return static_cast<jlong>(nolk_audio_search_from()); });
}

JNIEXPORT jlong JNICALL Java_quor_nolk_audio_NolkAudio_timelineNewNative(JNIEnv *env, jclass, jlong handle, jint channels,
                                                                         jlong window, jlong hop, jlong min_gap,
                                                                         jintArray status) {
    return no_unwind([&] {
        return make_handle(env, status, [&](jlong *timeline) -> std::int32_t {
            // Negative window, hop or min_gap would become huge unsigned values after the casts
            // below, so they are refused first.
            if (window < 0 || hop < 0 || min_gap < 0) return NOLK_AUDIO_BAD_ARGUMENT;
            NolkAudioTimeline *t = nullptr;
            const std::int32_t rc =
                nolk_audio_timeline_new(as_handle(handle), static_cast<std::uint32_t>(channels), static_cast<std::uint64_t>(window),
                                        static_cast<std::uint64_t>(hop), static_cast<std::uint64_t>(min_gap), &t);
            // The timeline handle is stored only on OK.
            if (rc == NOLK_AUDIO_OK) *timeline = as_jlong(t);
            return rc;
        });
    });
}

JNIEXPORT jbyteArray JNICALL Java_quor_nolk_audio_NolkAudio_timelineFeedNative(JNIEnv *env, jclass, jlong timeline,
                                                                               jbyteArray pcm, jintArray status) {
    return no_unwind([&] {
        return bytes_to_bytes(env, pcm, status, [timeline](const Input &in, std::uint8_t **out, std::size_t *len) {
            // Each call copies one PCM chunk, of any length including empty, and returns the
            // export's output bytes.
            return nolk_audio_timeline_feed(as_timeline(timeline), in.data(), in.size, out, len);
        });
    });
}

JNIEXPORT jbyteArray JNICALL Java_quor_nolk_audio_NolkAudio_timelineFinishNative(JNIEnv *env, jclass, jlong timeline,
                                                                                 jintArray status) {
    return no_unwind([&]() -> jbyteArray {
        if (env == nullptr || status == nullptr) return nullptr;
        std::uint8_t *out = nullptr;
        std::size_t len = 0;
        // Finishing takes no input and returns whatever output the export hands back.
        const std::int32_t rc = nolk_audio_timeline_finish(as_timeline(timeline), &out, &len);
        if (rc != NOLK_AUDIO_OK) {
            put_status(env, status, rc);
            return nullptr;
        }
        return copy_out(env, status, out, len);
    });
}

JNIEXPORT void JNICALL Java_quor_nolk_audio_NolkAudio_timelineFreeNative(JNIEnv *, jclass, jlong timeline) {
    // The timeline is passed on even when it is 0, as a null pointer.
    return no_unwind([&] { nolk_audio_timeline_free(as_timeline(timeline)); });
}

JNIEXPORT jstring JNICALL Java_quor_nolk_audio_NolkAudio_wavRefusalNative(JNIEnv *env, jclass, jbyteArray wav) {
    return no_unwind([&]() -> jstring {
        // There is no status array: a null env or wav gives a null string.
        if (env == nullptr || wav == nullptr) return nullptr;
        const Input in = copy_in(env, wav);
        const char *text = nolk_audio_wav_refusal(in.data(), in.size);
        // A null text becomes a null Java string; otherwise NewStringUTF copies it, which needs
        // modified UTF-8, and ASCII text already is that.
        return text == nullptr ? nullptr : env->NewStringUTF(text);  // the texts are ASCII
    });
}

}  // extern "C"
