/*
 * nolk_audio: audio fingerprints (spectral-peak signatures) and offset-vote matching.
 *
 * Usage:
 *
 *     NolkAudioIndex *index = nolk_audio_index_new();
 *     if (nolk_audio_index_add(index, ref_pcm, ref_len, 1) != NOLK_AUDIO_OK)  // reference id 0
 *         ...;                                              // refused: it took no id
 *     uint8_t *out; size_t out_len;
 *     if (nolk_audio_match(index, query_pcm, query_len, 1, &out, &out_len) == NOLK_AUDIO_OK) {
 *         // out: match stream (see below); read it, then give it back
 *         nolk_audio_free(out, out_len);
 *     }
 *     nolk_audio_index_free(index);
 *
 * Conventions shared by every function:
 *  - PCM input is signed 32-bit little-endian samples, interleaved by frame; `pcm_len` is in
 *    bytes and must be a multiple of 4; `channels` must be 1 to 65535.
 *  - A length of 0 with a non-null pointer is valid input.
 *  - A result is handed out through `out_ptr`/`out_len` as a buffer of exactly `*out_len`
 *    bytes that the caller owns and releases with nolk_audio_free(ptr, len). An empty result
 *    has the placeholder address 1 and length 0.
 *  - On a negative status the out-parameters are left untouched and nothing stays allocated.
 *  - The library keeps no global state and starts no threads. Calls on different index handles
 *    may run concurrently; several nolk_audio_match calls may share a handle, but
 *    nolk_audio_index_add and nolk_audio_index_free must not overlap any other call on it.
 *
 * Output streams (multi-byte header and record fields big-endian unless stated; the sizes are
 * the NOLK_AUDIO_*_SIZE constants below, and nolk_audio_streams.h reads them):
 *  - decoded audio: u32 sample_rate, u16 channels, u16 bits_per_sample, u32 frames,
 *    u32 sample_count, then sample_count samples as little-endian i32 (valid PCM input).
 *  - signature: u32 frame_count, u32 peak_count, u64 band_mask, then per peak u32 frame,
 *    u16 band (analysis frames are 4096 samples every 2048 samples; band = FFT bin / 8).
 *  - match: u32 query frame_count, u32 query peak_count, u32 match_count, then per match
 *    u32 id, i64 offset (query frame - reference frame), u32 votes, u32 total_votes,
 *    ranked by votes descending, then id ascending.
 *  - bins (beside a signature stream, from the same analysis): u32 peak_count, then per peak,
 *    in the signature's order, u16 bin: the FFT bin (3 to 464) whose power is the strongest of
 *    the peak's band in its frame (the lowest such bin on a tie), so bin / 8 is the band.
 */
#ifndef NOLK_AUDIO_H
#define NOLK_AUDIO_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define NOLK_AUDIO_API
#else
#define NOLK_AUDIO_API __attribute__((visibility("default")))
#endif

/* A status that is ignored is a warning: it is the only report of a failure. */
#if defined(__cplusplus) && __cplusplus >= 201703L
#define NOLK_AUDIO_CHECK [[nodiscard]]
#elif defined(__GNUC__) || defined(__clang__)
#define NOLK_AUDIO_CHECK __attribute__((warn_unused_result))
#else
#define NOLK_AUDIO_CHECK
#endif

#ifdef __cplusplus
#define NOLK_AUDIO_NOEXCEPT noexcept
extern "C" {
#else
#define NOLK_AUDIO_NOEXCEPT
#endif

/* Version of this header; the shared object's SONAME carries the major number. */
#define NOLK_AUDIO_VERSION_MAJOR 0
#define NOLK_AUDIO_VERSION_MINOR 1
#define NOLK_AUDIO_VERSION_PATCH 0
#define NOLK_AUDIO_STRINGIFY_(x) #x
#define NOLK_AUDIO_STRINGIFY(x) NOLK_AUDIO_STRINGIFY_(x)
#define NOLK_AUDIO_VERSION                        \
    NOLK_AUDIO_STRINGIFY(NOLK_AUDIO_VERSION_MAJOR) \
    "." NOLK_AUDIO_STRINGIFY(NOLK_AUDIO_VERSION_MINOR) "." NOLK_AUDIO_STRINGIFY(NOLK_AUDIO_VERSION_PATCH)
/* MAJOR * 10000 + MINOR * 100 + PATCH, for #if comparisons. */
#define NOLK_AUDIO_VERSION_NUMBER \
    (NOLK_AUDIO_VERSION_MAJOR * 10000 + NOLK_AUDIO_VERSION_MINOR * 100 + NOLK_AUDIO_VERSION_PATCH)

/* The analysis: audio at this sample rate (WAV input at any other rate is refused), analysis
 * frames of NOLK_AUDIO_FRAME_LENGTH sample frames, one every NOLK_AUDIO_HOP sample frames, so an
 * offset of one analysis frame is NOLK_AUDIO_HOP / NOLK_AUDIO_SAMPLE_RATE seconds. Peaks lie in
 * bands 0 to NOLK_AUDIO_MAX_BAND. */
#define NOLK_AUDIO_SAMPLE_RATE 44100
#define NOLK_AUDIO_FRAME_LENGTH 4096
#define NOLK_AUDIO_HOP 2048
#define NOLK_AUDIO_MAX_BAND 58

/* Byte sizes of the output streams' headers and records (layouts above). */
#define NOLK_AUDIO_DECODED_HEADER_SIZE 16
#define NOLK_AUDIO_SAMPLE_SIZE 4 /* one PCM sample, input or output */
#define NOLK_AUDIO_SIGNATURE_HEADER_SIZE 16
#define NOLK_AUDIO_SIGNATURE_PEAK_SIZE 6
#define NOLK_AUDIO_MATCH_HEADER_SIZE 12
#define NOLK_AUDIO_MATCH_RECORD_SIZE 20
#define NOLK_AUDIO_BINS_HEADER_SIZE 4
#define NOLK_AUDIO_BIN_SIZE 2

/* Status codes. */
#define NOLK_AUDIO_OK 0            /* success; the out-parameters hold the result */
#define NOLK_AUDIO_BAD_ARGUMENT (-1) /* an argument failed the interface checks; nothing ran */
#define NOLK_AUDIO_FAILED (-2)     /* the input was rejected (bad WAV, ragged PCM, ...) */

/* Handle of an index builder: the reference signatures added so far, id = order of addition.
 * Opaque; created by nolk_audio_index_new, destroyed by nolk_audio_index_free. */
typedef struct NolkAudioIndex NolkAudioIndex;

/* Decodes a RIFF/WAVE file (PCM 8/16/24/32 bits, IEEE float 32/64 bits) into the
 * decoded-audio stream. -1: a null pointer. -2: the file does not parse. */
NOLK_AUDIO_CHECK NOLK_AUDIO_API int32_t nolk_audio_decode_wav(const uint8_t *wav_ptr, size_t wav_len,
                                             uint8_t **out_ptr, size_t *out_len) NOLK_AUDIO_NOEXCEPT;

/* Releases a buffer handed out by this library. Null or a length of 0 does nothing. */
NOLK_AUDIO_API void nolk_audio_free(uint8_t *buf_ptr, size_t buf_len) NOLK_AUDIO_NOEXCEPT;

/* Signature stream of interleaved PCM. -1: null pointer, bad length or channel count.
 * -2: the sample count is not a whole number of frames. */
NOLK_AUDIO_CHECK NOLK_AUDIO_API int32_t nolk_audio_signature_pcm(const uint8_t *pcm_ptr, size_t pcm_len,
                                                uint32_t channels, uint8_t **out_ptr,
                                                size_t *out_len) NOLK_AUDIO_NOEXCEPT;

/* Signature stream of a 44100 Hz WAV file. -1: a null pointer. -2: the file does not parse
 * or its sample rate is not 44100 Hz. */
NOLK_AUDIO_CHECK NOLK_AUDIO_API int32_t nolk_audio_signature_wav(const uint8_t *wav_ptr, size_t wav_len,
                                                uint8_t **out_ptr, size_t *out_len) NOLK_AUDIO_NOEXCEPT;

/* Fine signatures: the signature stream of nolk_audio_signature_pcm (or _wav), the same bytes,
 * and beside it the bins stream of its peaks, both from one analysis. The bins let the search
 * of nolk_audio_engine.h find candidate references without voting against all of them. Statuses
 * as for nolk_audio_signature_pcm (or _wav), plus -1 for a null bins out-parameter; on success
 * both buffers are handed out, each released with nolk_audio_free. */
NOLK_AUDIO_CHECK NOLK_AUDIO_API int32_t nolk_audio_fine_signature_pcm(const uint8_t *pcm_ptr, size_t pcm_len,
                                                                      uint32_t channels, uint8_t **sig_ptr,
                                                                      size_t *sig_len, uint8_t **bins_ptr,
                                                                      size_t *bins_len) NOLK_AUDIO_NOEXCEPT;
NOLK_AUDIO_CHECK NOLK_AUDIO_API int32_t nolk_audio_fine_signature_wav(const uint8_t *wav_ptr, size_t wav_len,
                                                                      uint8_t **sig_ptr, size_t *sig_len,
                                                                      uint8_t **bins_ptr,
                                                                      size_t *bins_len) NOLK_AUDIO_NOEXCEPT;

/* Creates an empty index builder. Never returns null; release with nolk_audio_index_free. */
NOLK_AUDIO_API NolkAudioIndex *nolk_audio_index_new(void) NOLK_AUDIO_NOEXCEPT;

/* Appends the signature of the PCM to the builder; its id is the number of signatures
 * added before. A failed call (-1 as for nolk_audio_signature_pcm or a null builder, -2)
 * leaves the builder unchanged. */
NOLK_AUDIO_CHECK NOLK_AUDIO_API int32_t nolk_audio_index_add(NolkAudioIndex *builder, const uint8_t *pcm_ptr,
                                            size_t pcm_len, uint32_t channels) NOLK_AUDIO_NOEXCEPT;

/* Appends a stored signature: `sig_ptr` holds a signature stream exactly as
 * nolk_audio_signature_pcm or nolk_audio_signature_wav handed it out, and it joins the builder
 * under the next id, exactly as if nolk_audio_index_add had computed it from the audio. A
 * catalogue of references is thus analysed once and loaded without its audio. -1: a null
 * builder or `sig_ptr`. -2, with nothing appended: bytes that are not a signature the library
 * could have produced (a length other than 16 + 6 * peak_count; peaks not strictly ascending by
 * (frame, band); a band above NOLK_AUDIO_MAX_BAND; a frame not below the frame count; a band
 * mask other than the one the peaks give). Same concurrency rule as nolk_audio_index_add. */
NOLK_AUDIO_CHECK NOLK_AUDIO_API int32_t nolk_audio_index_add_signature(NolkAudioIndex *builder,
                                                                       const uint8_t *sig_ptr,
                                                                       size_t sig_len) NOLK_AUDIO_NOEXCEPT;

/* nolk_audio_index_add_signature with the signature's bins stream beside it (as
 * nolk_audio_fine_signature_pcm handed both out): the reference votes exactly as without them,
 * and the search of nolk_audio_engine.h can find it through its candidate index (as it finds
 * references added from their audio by nolk_audio_index_add). A reference added without bins
 * (by nolk_audio_index_add_signature) is always voted in full by the search. -1: a null pointer. -2, with nothing appended: a signature that
 * nolk_audio_index_add_signature refuses, or bins that are not its peaks' (a length other than
 * 4 + 2 * peak_count, another peak count, a bin whose band, bin / 8, is not its peak's, a bin
 * outside 3 to 464). Same concurrency rule as nolk_audio_index_add. */
NOLK_AUDIO_CHECK NOLK_AUDIO_API int32_t nolk_audio_index_add_fine_signature(NolkAudioIndex *builder,
                                                                            const uint8_t *sig_ptr, size_t sig_len,
                                                                            const uint8_t *bins_ptr,
                                                                            size_t bins_len) NOLK_AUDIO_NOEXCEPT;

/* Matches the PCM against every signature added so far and hands out the match stream.
 * Statuses as for nolk_audio_signature_pcm, plus -1 for a null builder. */
NOLK_AUDIO_CHECK NOLK_AUDIO_API int32_t nolk_audio_match(const NolkAudioIndex *builder, const uint8_t *pcm_ptr,
                                        size_t pcm_len, uint32_t channels, uint8_t **out_ptr,
                                        size_t *out_len) NOLK_AUDIO_NOEXCEPT;

/* Matches a stored signature: `sig_ptr` holds a signature stream as nolk_audio_signature_pcm or
 * nolk_audio_signature_wav handed it out, and the match stream is exactly the one
 * nolk_audio_match gives for the audio it was computed from. A query analysed once can thus be
 * matched against several builders (shards of a catalogue, windows of a long recording) without
 * its audio being analysed again. -1: a null builder, `sig_ptr` or out-parameter. -2: bytes that
 * nolk_audio_index_add_signature refuses. Same concurrency rule as nolk_audio_match. */
NOLK_AUDIO_CHECK NOLK_AUDIO_API int32_t nolk_audio_match_signature(const NolkAudioIndex *builder,
                                                                   const uint8_t *sig_ptr, size_t sig_len,
                                                                   uint8_t **out_ptr,
                                                                   size_t *out_len) NOLK_AUDIO_NOEXCEPT;

/* Destroys a builder. Null does nothing. */
NOLK_AUDIO_API void nolk_audio_index_free(NolkAudioIndex *builder) NOLK_AUDIO_NOEXCEPT;

/* Deterministic synthetic test signal: `sample_count` mono samples from `seed`, handed out as
 * PCM. -1: a null out-parameter, or a count whose byte size does not fit in size_t. */
NOLK_AUDIO_CHECK NOLK_AUDIO_API int32_t nolk_audio_voices_pcm(uint64_t seed, size_t sample_count,
                                             uint8_t **out_ptr, size_t *out_len) NOLK_AUDIO_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* NOLK_AUDIO_H */
