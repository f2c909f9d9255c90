/* A first look at the library from C: synthesise a signal, wrap it in a WAV file, decode it,
 * fingerprint it, and find an excerpt of it among a few references. Uses only nolk_audio.h. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "nolk_audio.h"

static uint32_t be32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
static int64_t be64(const uint8_t *p) { return (int64_t)((uint64_t)be32(p) << 32 | be32(p + 4)); }
static void le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}
static void le16(uint8_t *p, uint16_t v) { p[0] = (uint8_t)v, p[1] = (uint8_t)(v >> 8); }

static void check(int32_t status, const char *what) {
    if (status != NOLK_AUDIO_OK) {
        fprintf(stderr, "%s failed with status %d\n", what, status);
        exit(1);
    }
}

/* A 44.1 kHz mono 32-bit PCM WAV file around the samples. */
static uint8_t *wav_file(const uint8_t *pcm, size_t pcm_len, size_t *len) {
    uint8_t *w = malloc(44 + pcm_len);
    if (!w) exit(1);
    memcpy(w, "RIFF", 4), le32(w + 4, (uint32_t)(36 + pcm_len)), memcpy(w + 8, "WAVEfmt ", 8);
    le32(w + 16, 16), le16(w + 20, 1), le16(w + 22, 1), le32(w + 24, 44100);
    le32(w + 28, 44100 * 4), le16(w + 32, 4), le16(w + 34, 32);
    memcpy(w + 36, "data", 4), le32(w + 40, (uint32_t)pcm_len), memcpy(w + 44, pcm, pcm_len);
    *len = 44 + pcm_len;
    return w;
}

int main(void) {
    enum { refs = 5, seconds = 20 };
    uint8_t *pcm[refs];
    size_t pcm_len[refs];
    for (int i = 0; i < refs; ++i)
        check(nolk_audio_voices_pcm(1000 + i, 44100 * seconds, &pcm[i], &pcm_len[i]), "voices");

    size_t wav_len, out_len;
    uint8_t *wav = wav_file(pcm[2], pcm_len[2], &wav_len), *out;
    check(nolk_audio_decode_wav(wav, wav_len, &out, &out_len), "decode");
    printf("decoded WAV: %u Hz, %u channel(s), %u bits, %u frames, %u samples\n", be32(out),
           out[4] << 8 | out[5], out[6] << 8 | out[7], be32(out + 8), be32(out + 12));
    nolk_audio_free(out, out_len);

    check(nolk_audio_signature_wav(wav, wav_len, &out, &out_len), "signature");
    printf("signature: %u analysis frames, %u peaks, band mask %016llx\n", be32(out),
           be32(out + 4), (unsigned long long)be64(out + 8));
    nolk_audio_free(out, out_len);
    free(wav);

    NolkAudioIndex *index = nolk_audio_index_new();
    for (int i = 0; i < refs; ++i) check(nolk_audio_index_add(index, pcm[i], pcm_len[i], 1), "add");
    /* An excerpt of reference 2 starting 100 hops (100 analysis frames) in. */
    const size_t start = 4 * 2048 * 100, len = 4 * 44100 * 5;
    check(nolk_audio_match(index, pcm[2] + start, len, 1, &out, &out_len), "match");
    printf("excerpt of reference 2 at frame 100 (%.2f s), matched against %d references:\n",
           100 * 2048 / 44100.0, refs);
    printf("  rank  id  offset  votes  total\n");
    for (uint32_t r = 0; r < be32(out + 8); ++r) {
        const uint8_t *m = out + 12 + 20 * r;
        printf("  %4u  %2u  %6lld  %5u  %5u\n", r + 1, be32(m), (long long)be64(m + 4), be32(m + 12),
               be32(m + 16));
    }
    nolk_audio_free(out, out_len);
    nolk_audio_index_free(index);
    for (int i = 0; i < refs; ++i) nolk_audio_free(pcm[i], pcm_len[i]);
    return 0;
}
