/* The public header compiles as C99 and works from C. */
#include "nolk_audio.h"

#include <stdio.h>

int main(void) {
    uint8_t *out = NULL;
    size_t len = 0;
    NolkAudioIndex *index = nolk_audio_index_new();
    /* The checks chain with &&, so after the first failure the remaining checked calls are
       skipped, while the frees and the index release still run. */
    int ok = index != NULL;
    ok = ok && nolk_audio_voices_pcm(1, 8, &out, &len) == NOLK_AUDIO_OK && len == 32;
    nolk_audio_free(out, len);
    ok = ok && nolk_audio_index_add(index, NULL, 0, 1) == NOLK_AUDIO_BAD_ARGUMENT;
    ok = ok && nolk_audio_decode_wav((const uint8_t *)"", 0, &out, &len) == NOLK_AUDIO_FAILED;
    nolk_audio_index_free(index);
    puts(ok ? "c header: ok" : "c header: FAILED");
    return ok ? 0 : 1;
}
