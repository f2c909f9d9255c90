/*
 * Generates voices PCM with seed 42 through the installed library, signs it as one channel, and
 * exits 0 only for a signature of at least 16 bytes.
 */
#include <nolk_audio.h>
#include <stdio.h>

int main(void) {
    uint8_t *pcm, *sig;
    size_t pcm_len, sig_len;
    if (nolk_audio_voices_pcm(42, 44100, &pcm, &pcm_len) != NOLK_AUDIO_OK) return 1;
    if (nolk_audio_signature_pcm(pcm, pcm_len, 1, &sig, &sig_len) != NOLK_AUDIO_OK) return 1;
    printf("consumer: %zu signature bytes\n", sig_len);
    nolk_audio_free(sig, sig_len);
    nolk_audio_free(pcm, pcm_len);
    return sig_len >= 16 ? 0 : 1;
}
