// JNI bindings of quor.nolk.audio.NolkAudio: copy the Java array in, call the C export, copy the
// result out, release the native output, report the status in status[0]. They throw nothing of
// their own; a pending Java exception (a refused array, a status array of length 0) reaches the
// caller when the native method returns.
#include <jni.h>

#include <cstdint>
#include <limits>
#include <memory>

#include "nolk_audio.h"
#include "nolk_audio_streams.h"
#include "quor_nolk_audio_NolkAudio.h"

namespace ffi::jni {
namespace {

void put_status(JNIEnv *env, jintArray status, std::int32_t value) {
    const jint v = value;
    env->SetIntArrayRegion(status, 0, 1, &v);
}

// A native copy of a Java byte array, exactly its length. An empty array gets a valid address
// without an allocation, since the C exports refuse null.
struct Input {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
    const std::uint8_t *data() const { return nolk_audio_input(bytes.get()); }
};

Input copy_in(JNIEnv *env, jbyteArray array) {
    Input in;
    const jsize n = env->GetArrayLength(array);
    if (n > 0) {
        in.size = static_cast<std::size_t>(n);
        in.bytes.reset(new std::uint8_t[in.size]);
        env->GetByteArrayRegion(array, 0, n, reinterpret_cast<jbyte *>(in.bytes.get()));
    }
    return in;
}

// Steps 6 and 7 of every binding that returns bytes: a Java array of the output, the native
// output released either way. An output too long for a Java array is reported as -2, never
// handed to the JVM as a truncated length.
jbyteArray copy_out(JNIEnv *env, jintArray status, std::uint8_t *out, std::size_t len) {
    if (len > static_cast<std::size_t>(std::numeric_limits<jsize>::max())) {
        nolk_audio_free(out, len);
        put_status(env, status, NOLK_AUDIO_FAILED);
        return nullptr;
    }
    const jsize n = static_cast<jsize>(len);
    jbyteArray array = env->NewByteArray(n);
    if (array == nullptr) {
        nolk_audio_free(out, len);
        put_status(env, status, NOLK_AUDIO_FAILED);
        return nullptr;
    }
    if (n > 0) env->SetByteArrayRegion(array, 0, n, reinterpret_cast<const jbyte *>(out));
    nolk_audio_free(out, len);
    put_status(env, status, NOLK_AUDIO_OK);
    return array;
}

// The shape of the four bindings that take an array and return one.
template <class Call>
jbyteArray bytes_to_bytes(JNIEnv *env, jbyteArray input, jintArray status, Call call) {
    if (env == nullptr || status == nullptr) return nullptr;
    if (input == nullptr) {
        put_status(env, status, NOLK_AUDIO_BAD_ARGUMENT);
        return nullptr;
    }
    const Input in = copy_in(env, input);
    std::uint8_t *out = nullptr;
    std::size_t len = 0;
    const std::int32_t rc = call(in, &out, &len);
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
    return body();
}

NolkAudioIndex *as_handle(jlong handle) {
    return reinterpret_cast<NolkAudioIndex *>(static_cast<std::intptr_t>(handle));
}

}  // namespace
}  // namespace ffi::jni

using namespace ffi::jni;

extern "C" {

JNIEXPORT jbyteArray JNICALL Java_quor_nolk_audio_NolkAudio_decodeWavNative(JNIEnv *env, jclass,
                                                                            jbyteArray wav,
                                                                            jintArray status) {
    return no_unwind([&] {
        return bytes_to_bytes(env, wav, status, [](const Input &in, std::uint8_t **out, std::size_t *len) {
            return nolk_audio_decode_wav(in.data(), in.size, out, len);
        });
    });
}

JNIEXPORT jbyteArray JNICALL Java_quor_nolk_audio_NolkAudio_signaturePcmNative(
    JNIEnv *env, jclass, jbyteArray pcm, jint channels, jintArray status) {
    return no_unwind([&] {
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

JNIEXPORT jlong JNICALL Java_quor_nolk_audio_NolkAudio_indexNewNative(JNIEnv *env, jclass) {
    return no_unwind([&] {
        if (env == nullptr) return jlong{0};
        return static_cast<jlong>(reinterpret_cast<std::intptr_t>(nolk_audio_index_new()));
    });
}

JNIEXPORT void JNICALL Java_quor_nolk_audio_NolkAudio_indexAddNative(JNIEnv *env, jclass, jlong handle,
                                                                     jbyteArray pcm, jint channels,
                                                                     jintArray status) {
    return no_unwind([&] {
        if (env == nullptr || status == nullptr) return;
        if (pcm == nullptr) return put_status(env, status, NOLK_AUDIO_BAD_ARGUMENT);
        const Input in = copy_in(env, pcm);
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
        put_status(env, status, nolk_audio_index_add_signature(as_handle(handle), in.data(), in.size));
    });
}

JNIEXPORT jbyteArray JNICALL Java_quor_nolk_audio_NolkAudio_matchNative(JNIEnv *env, jclass, jlong handle,
                                                                        jbyteArray pcm, jint channels,
                                                                        jintArray status) {
    return no_unwind([&] {
        return bytes_to_bytes(env, pcm, status, [handle, channels](const Input &in, std::uint8_t **out, std::size_t *len) {
            return nolk_audio_match(as_handle(handle), in.data(), in.size, static_cast<std::uint32_t>(channels), out, len);
        });
    });
}

JNIEXPORT void JNICALL Java_quor_nolk_audio_NolkAudio_indexFreeNative(JNIEnv *env, jclass, jlong handle) {
    return no_unwind([&] {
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
        const std::int32_t rc = nolk_audio_voices_pcm(static_cast<std::uint64_t>(seed),
                                                      static_cast<std::size_t>(count), &out, &len);
        if (rc != NOLK_AUDIO_OK) {
            put_status(env, status, rc);
            return nullptr;
        }
        return copy_out(env, status, out, len);
    });
}

}  // extern "C"
