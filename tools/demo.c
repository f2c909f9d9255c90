/* A first look at the library from C: synthesise a signal, wrap it in a WAV file, decode it,
 * fingerprint it, and find an excerpt of it among a few references. Uses only the public
 * headers. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "nolk_audio.h"
#include "nolk_audio_streams.h"

/* Any status other than NOLK_AUDIO_OK ends the demo at once with exit code 1 and names the failed
   step; buffers already allocated are left to the process exit. */
static void check(int32_t status, const char *what) {
    if (status != NOLK_AUDIO_OK) {
        fprintf(stderr, "%s failed with status %d\n", what, status);
        exit(1);
    }
}

/* A nonzero result from a stream reader means the output buffer's length does not agree with the
   counts it records, and this is treated as fatal. */
static void check_stream(int ok, const char *what) {
    if (ok != 0) {
        fprintf(stderr, "%s: stream length disagrees with its counts\n", what);
        exit(1);
    }
}

/* A 44.1 kHz mono 32-bit PCM WAV file around the samples. */
static uint8_t *wav_file(const uint8_t *pcm, size_t pcm_len, size_t *len) {
    /* The buffer holds the header and then the PCM bytes unchanged; an allocation failure exits. */
    uint8_t *w = malloc(NOLK_AUDIO_WAV_HEADER_SIZE + pcm_len);
    if (!w) exit(1);
    nolk_audio_wav_header(w, 1, (uint32_t)pcm_len);
    memcpy(w + NOLK_AUDIO_WAV_HEADER_SIZE, pcm, pcm_len);
    *len = NOLK_AUDIO_WAV_HEADER_SIZE + pcm_len;
    return w;
}

int main(void) {
    enum { refs = 5, seconds = 20 };
    uint8_t *pcm[refs];
    size_t pcm_len[refs];
    for (int i = 0; i < refs; ++i)
        check(nolk_audio_voices_pcm(1000 + i, NOLK_AUDIO_SAMPLE_RATE * seconds, &pcm[i], &pcm_len[i]), "voices");

    size_t wav_len, out_len;
    uint8_t *wav = wav_file(pcm[2], pcm_len[2], &wav_len), *out;
    /* out and out_len are reused for each library result, so each result is freed before the next
       call fills them. */
    check(nolk_audio_decode_wav(wav, wav_len, &out, &out_len), "decode");
    NolkAudioDecodedStream d;
    check_stream(nolk_audio_read_decoded_stream(out, out_len, &d), "decode");
    printf("decoded WAV: %u Hz, %u channel(s), %u bits, %u frames, %u samples\n", d.sample_rate, d.channels,
           d.bits_per_sample, d.frames, d.sample_count);
    nolk_audio_free(out, out_len);

    check(nolk_audio_signature_wav(wav, wav_len, &out, &out_len), "signature");
    NolkAudioSignatureStream s;
    check_stream(nolk_audio_read_signature_stream(out, out_len, &s), "signature");
    printf("signature: %u analysis frames, %u peaks, band mask %016llx\n", s.frame_count, s.peak_count,
           (unsigned long long)s.band_mask);
    nolk_audio_free(out, out_len);
    /* The WAV copy came from malloc, so it goes back with free and not with nolk_audio_free. */
    free(wav);

    NolkAudioIndex *index = nolk_audio_index_new();
    for (int i = 0; i < refs; ++i) check(nolk_audio_index_add(index, pcm[i], pcm_len[i], 1), "add");
    /* An excerpt of reference 2 starting 100 hops (100 analysis frames) in. */
    const size_t start = NOLK_AUDIO_SAMPLE_SIZE * NOLK_AUDIO_HOP * 100;
    /* This is five seconds of bytes: with 4-byte samples at 44100 Hz, 4 * 44100 * 5 = 882000. */
    const size_t len = NOLK_AUDIO_SAMPLE_SIZE * NOLK_AUDIO_SAMPLE_RATE * 5;
    check(nolk_audio_match(index, pcm[2] + start, len, 1, &out, &out_len), "match");
    NolkAudioMatchStream m;
    check_stream(nolk_audio_read_match_stream(out, out_len, &m), "match");
    printf("excerpt of reference 2 at frame 100 (%.2f s), matched against %d references:\n",
           100.0 * NOLK_AUDIO_HOP / NOLK_AUDIO_SAMPLE_RATE, refs);
    printf("  rank  id  offset  votes  total\n");
    /* Records are read by index, and r + 1 prints a 1-based rank. */
    for (uint32_t r = 0; r < m.match_count; ++r) {
        const NolkAudioMatchRecord rec = nolk_audio_match_record(&m, r);
        printf("  %4u  %2u  %6lld  %5u  %5u\n", r + 1, rec.id, (long long)rec.offset, rec.votes, rec.total_votes);
    }
    nolk_audio_free(out, out_len);
    nolk_audio_index_free(index);
    /* The PCM buffers are freed only after the index that was built from them. */
    for (int i = 0; i < refs; ++i) nolk_audio_free(pcm[i], pcm_len[i]);
    return 0;
}
