/* The public headers compile as C99 and work from C. */
#include "nolk_audio.h"
#include "nolk_audio_engine.h"
#include "nolk_audio_streams.h"

#include <stdio.h>
#include <string.h>

/* Exercises the headers from C on one generated second of PCM. Each check is chained into ok with
   &&, so after the first failure later checks are skipped while the frees still run. The program
   prints the verdict and exits 0 only when every check held. */
int main(void) {
    uint8_t *out = NULL, *sig = NULL;
    size_t len = 0, sig_len = 0;
    NolkAudioIndex *index = nolk_audio_index_new();
    NolkAudioSignatureStream s;
    NolkAudioMatchStream m;
    int ok = index != NULL;
    char version[16];
    /* The version string must equal the three numeric parts joined with dots. */
    snprintf(version, sizeof version, "%d.%d.%d", NOLK_AUDIO_VERSION_MAJOR, NOLK_AUDIO_VERSION_MINOR,
             NOLK_AUDIO_VERSION_PATCH);
    ok = ok && strcmp(version, NOLK_AUDIO_VERSION) == 0;
    /* NOLK_AUDIO_SAMPLE_RATE samples make one second, so the buffer must be that many times
       NOLK_AUDIO_SAMPLE_SIZE bytes. */
    ok = ok && nolk_audio_voices_pcm(1, NOLK_AUDIO_SAMPLE_RATE, &out, &len) == NOLK_AUDIO_OK &&
         len == NOLK_AUDIO_SAMPLE_SIZE * NOLK_AUDIO_SAMPLE_RATE;
    ok = ok && nolk_audio_signature_pcm(out, len, 1, &sig, &sig_len) == NOLK_AUDIO_OK;
    /* Frames advance by one hop, so one second holds (rate - frame length) / hop + 1 whole frames.
       The stream is the header plus one fixed-size record per peak. */
    ok = ok && nolk_audio_read_signature_stream(sig, sig_len, &s) == 0 &&
         s.frame_count == (NOLK_AUDIO_SAMPLE_RATE - NOLK_AUDIO_FRAME_LENGTH) / NOLK_AUDIO_HOP + 1 &&
         sig_len == NOLK_AUDIO_SIGNATURE_HEADER_SIZE + (size_t)NOLK_AUDIO_SIGNATURE_PEAK_SIZE * s.peak_count;
    /* A stream one byte short of its counts is refused. */
    ok = ok && nolk_audio_read_signature_stream(sig, sig_len - 1, &s) == -1;
    nolk_audio_free(sig, sig_len);
    ok = ok && nolk_audio_index_add(index, out, len, 1) == NOLK_AUDIO_OK;
    /* The only reference, matched against its own audio, gives one record with id 0 and offset 0. */
    ok = ok && nolk_audio_match(index, out, len, 1, &sig, &sig_len) == NOLK_AUDIO_OK;
    ok = ok && nolk_audio_read_match_stream(sig, sig_len, &m) == 0 && m.match_count == 1 &&
         nolk_audio_match_record(&m, 0).id == 0 && nolk_audio_match_record(&m, 0).offset == 0;
    nolk_audio_free(sig, sig_len);
    /* The engine: the query identified with its verdict, a timeline over the same audio. */
    {
        NolkAudioQuery *query = NULL;
        NolkAudioTimeline *timeline = NULL;
        NolkAudioIdentifyStream is;
        NolkAudioSegmentStream ss;
        /* A query made from the same second that is in the index. Identify must give one record at
           speed 1.0, with a confidence computed from the query's peak count and that record's
           votes. */
        ok = ok && nolk_audio_query_pcm(out, len, 1, 3.0, &query) == NOLK_AUDIO_OK;
        ok = ok && nolk_audio_identify(query, index, NULL, 0, &sig, &sig_len) == NOLK_AUDIO_OK;
        ok = ok && nolk_audio_read_identify_stream(sig, sig_len, &is) == 0 && is.tries == 3 && is.identified == 1 &&
             is.record_count == 1 && nolk_audio_identify_record(&is, 0).speed == 1.0 &&
             is.identified_at == nolk_audio_identified_at(3) &&
             is.confidence == nolk_audio_confidence(is.query_peak_count, nolk_audio_identify_record(&is, 0).votes);
        nolk_audio_free(sig, sig_len);
        nolk_audio_query_free(query);
        ok = ok && nolk_audio_accepted(100, 100, 1) == 1 && nolk_audio_accepted(100, 40, 1) == 0;
        /* A timeline over the index is fed the same second. The feed's segment stream has status
           0, and finishing yields a first segment that is known and is reference 0. */
        ok = ok && nolk_audio_timeline_new(index, 1, 10, 5, 0, &timeline) == NOLK_AUDIO_OK;
        ok = ok && nolk_audio_timeline_feed(timeline, out, len, &sig, &sig_len) == NOLK_AUDIO_OK;
        ok = ok && nolk_audio_read_segment_stream(sig, sig_len, &ss) == 0 && ss.status == 0;
        nolk_audio_free(sig, sig_len);
        ok = ok && nolk_audio_timeline_finish(timeline, &sig, &sig_len) == NOLK_AUDIO_OK;
        ok = ok && nolk_audio_read_segment_stream(sig, sig_len, &ss) == 0 && ss.segment_count >= 1 &&
             nolk_audio_segment(&ss, 0).known == 1 && nolk_audio_segment(&ss, 0).id == 0;
        nolk_audio_free(sig, sig_len);
        nolk_audio_timeline_free(timeline);
        /* A RIFX header gets a non-null refusal. */
        ok = ok && nolk_audio_wav_refusal((const uint8_t *)"RIFX", 4) != NULL;
    }
    nolk_audio_free(out, len);
    /* A bare NULL is refused as a bad argument, while nolk_audio_input(NULL) with length 0 is
       taken as empty audio and added. */
    ok = ok && nolk_audio_index_add(index, NULL, 0, 1) == NOLK_AUDIO_BAD_ARGUMENT;
    ok = ok && nolk_audio_index_add(index, nolk_audio_input(NULL), 0, 1) == NOLK_AUDIO_OK;
    /* An empty buffer behind a non-null pointer is read and refused as a failure, not as a bad
       argument. */
    ok = ok && nolk_audio_decode_wav((const uint8_t *)"", 0, &out, &len) == NOLK_AUDIO_FAILED;
    nolk_audio_index_free(index);
    puts(ok ? "c header: ok" : "c header: FAILED");
    return ok ? 0 : 1;
}
