/*
 * Calls the library end to end: makes voice PCM, signs it, parses the signature stream, prints its
 * frame and peak counts and frees both buffers; any failing step returns 1.
 */
#include <nolk_audio.h>
#include <nolk_audio_streams.h>
#include <stdio.h>

int main(void) {
    uint8_t *pcm, *sig;
    size_t pcm_len, sig_len;
    NolkAudioSignatureStream s;
    if (nolk_audio_voices_pcm(42, NOLK_AUDIO_SAMPLE_RATE, &pcm, &pcm_len) != NOLK_AUDIO_OK) return 1;
    if (nolk_audio_signature_pcm(pcm, pcm_len, 1, &sig, &sig_len) != NOLK_AUDIO_OK) return 1;
    if (nolk_audio_read_signature_stream(sig, sig_len, &s) != 0) return 1;
    printf("consumer (nolk_audio %s): %u frames, %u peaks\n", NOLK_AUDIO_VERSION, s.frame_count, s.peak_count);
    nolk_audio_free(sig, sig_len);
    nolk_audio_free(pcm, pcm_len);
    return 0;
}
