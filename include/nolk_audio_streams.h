/*
 * nolk_audio_streams.h: reading the library's output streams, header only, for C99 and C++.
 *
 * Every result of nolk_audio.h is a byte stream with big-endian header and record fields (the
 * layouts are in nolk_audio.h). These readers check a stream's length against its own counts
 * once, then hand out its fields and records:
 *
 *     NolkAudioMatchStream m;
 *     if (nolk_audio_read_match_stream(out, out_len, &m) == 0)
 *         for (uint32_t i = 0; i < m.match_count; ++i) {
 *             NolkAudioMatchRecord r = nolk_audio_match_record(&m, i);
 *             printf("id %u offset %lld votes %u\n", r.id, (long long)r.offset, r.votes);
 *         }
 *
 * A stream view points into the caller's buffer: it is valid while the buffer is, and the
 * buffer is still released with nolk_audio_free. The readers of the engine's streams
 * (nolk_audio_engine.h: identify, segments) follow the same pattern. Also here: the byte-order helpers, PCM
 * samples to and from the little-endian input format, and a WAV header for PCM input.
 */
#ifndef NOLK_AUDIO_STREAMS_H
#define NOLK_AUDIO_STREAMS_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "nolk_audio.h"
#include "nolk_audio_engine.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- byte order (shifts, never pointer casts) ---- */

static inline uint16_t nolk_audio_be16(const uint8_t *p) {
    return (uint16_t)((unsigned)p[0] << 8 | p[1]);
}
static inline uint32_t nolk_audio_be32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
static inline uint64_t nolk_audio_be64(const uint8_t *p) {
    return (uint64_t)nolk_audio_be32(p) << 32 | nolk_audio_be32(p + 4);
}
/* A double stored as its IEEE-754 bits, big-endian. */
static inline double nolk_audio_be_double(const uint8_t *p) {
    const uint64_t bits = nolk_audio_be64(p);
    double d;
    memcpy(&d, &bits, sizeof d);
    return d;
}
static inline void nolk_audio_put_be32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24), p[1] = (uint8_t)(v >> 16), p[2] = (uint8_t)(v >> 8), p[3] = (uint8_t)v;
}
static inline uint32_t nolk_audio_le32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static inline void nolk_audio_put_le32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)v, p[1] = (uint8_t)(v >> 8), p[2] = (uint8_t)(v >> 16), p[3] = (uint8_t)(v >> 24);
}

/* ---- PCM: signed 32-bit little-endian samples ---- */

/* n samples into 4 * n bytes of PCM input. */
static inline void nolk_audio_pcm_from_samples(const int32_t *samples, size_t n, uint8_t *pcm) {
    size_t i;
    for (i = 0; i < n; ++i) nolk_audio_put_le32(pcm + NOLK_AUDIO_SAMPLE_SIZE * i, (uint32_t)samples[i]);
}
/* 4 * n bytes of PCM (the voices output, the samples of a decoded-audio stream) into n samples. */
static inline void nolk_audio_pcm_to_samples(const uint8_t *pcm, size_t n, int32_t *samples) {
    size_t i;
    for (i = 0; i < n; ++i) samples[i] = (int32_t)nolk_audio_le32(pcm + NOLK_AUDIO_SAMPLE_SIZE * i);
}

/* The library refuses a null input pointer even for zero bytes: this gives a valid address
 * for input that may be empty (an empty file, an empty vector). */
static inline const uint8_t *nolk_audio_input(const uint8_t *p) {
    static const uint8_t none = 0;
    return p ? p : &none;
}

/* The 44-byte header of a canonical WAV file (PCM, 32 bits, NOLK_AUDIO_SAMPLE_RATE) around
 * data_len bytes of PCM input with the given channel count: the header, then the PCM bytes,
 * make a file that nolk_audio_decode_wav and nolk_audio_signature_wav read. data_len must be
 * at most 2^32 - 37 bytes. */
#define NOLK_AUDIO_WAV_HEADER_SIZE 44
static inline void nolk_audio_wav_header(uint8_t *out, uint16_t channels, uint32_t data_len) {
    static const uint8_t ids[3][4] = {{'R', 'I', 'F', 'F'}, {'W', 'A', 'V', 'E'}, {'f', 'm', 't', ' '}};
    const uint32_t block = 4u * channels;
    size_t i;
    for (i = 0; i < 4; ++i) out[i] = ids[0][i], out[8 + i] = ids[1][i], out[12 + i] = ids[2][i];
    nolk_audio_put_le32(out + 4, 36 + data_len);
    nolk_audio_put_le32(out + 16, 16);
    out[20] = 1, out[21] = 0; /* PCM */
    out[22] = (uint8_t)channels, out[23] = (uint8_t)(channels >> 8);
    nolk_audio_put_le32(out + 24, NOLK_AUDIO_SAMPLE_RATE);
    nolk_audio_put_le32(out + 28, NOLK_AUDIO_SAMPLE_RATE * block);
    out[32] = (uint8_t)block, out[33] = (uint8_t)(block >> 8);
    out[34] = 32, out[35] = 0;
    out[36] = 'd', out[37] = 'a', out[38] = 't', out[39] = 'a';
    nolk_audio_put_le32(out + 40, data_len);
}

/* ---- the three streams ----
 * Each read_* function returns 0 and fills *out when the stream is at least its header long
 * and exactly as long as its counts say; otherwise it returns -1 and leaves *out alone. */

/* Reads the count field at count_at; 0 when the stream is exactly header + count * record bytes. */
static inline int nolk_audio_stream_counts_(const uint8_t *p, size_t len, size_t header, size_t count_at,
                                            size_t record, uint32_t *count) {
    if (p == NULL || len < header) return -1;
    *count = nolk_audio_be32(p + count_at);
    return (uint64_t)(len - header) == (uint64_t)*count * record ? 0 : -1;
}

/* Decoded audio (nolk_audio_decode_wav). */
typedef struct NolkAudioDecodedStream {
    uint32_t sample_rate;
    uint16_t channels;
    uint16_t bits_per_sample; /* as the file declares it */
    uint32_t frames;
    uint32_t sample_count;
    const uint8_t *samples; /* sample_count little-endian samples: valid PCM input */
} NolkAudioDecodedStream;

static inline int nolk_audio_read_decoded_stream(const uint8_t *p, size_t len, NolkAudioDecodedStream *out) {
    uint32_t count;
    if (nolk_audio_stream_counts_(p, len, NOLK_AUDIO_DECODED_HEADER_SIZE, 12, NOLK_AUDIO_SAMPLE_SIZE, &count)) return -1;
    out->sample_rate = nolk_audio_be32(p);
    out->channels = nolk_audio_be16(p + 4);
    out->bits_per_sample = nolk_audio_be16(p + 6);
    out->frames = nolk_audio_be32(p + 8);
    out->sample_count = count;
    out->samples = p + NOLK_AUDIO_DECODED_HEADER_SIZE;
    return 0;
}

/* Signature (nolk_audio_signature_pcm, nolk_audio_signature_wav). */
typedef struct NolkAudioSignatureStream {
    uint32_t frame_count; /* analysis frames */
    uint32_t peak_count;
    uint64_t band_mask; /* bit band % 64 of the first peak of every frame with peaks */
    const uint8_t *peaks;
} NolkAudioSignatureStream;

typedef struct NolkAudioPeak {
    uint32_t frame;
    uint16_t band;
} NolkAudioPeak;

static inline int nolk_audio_read_signature_stream(const uint8_t *p, size_t len, NolkAudioSignatureStream *out) {
    uint32_t count;
    if (nolk_audio_stream_counts_(p, len, NOLK_AUDIO_SIGNATURE_HEADER_SIZE, 4, NOLK_AUDIO_SIGNATURE_PEAK_SIZE, &count))
        return -1;
    out->frame_count = nolk_audio_be32(p);
    out->peak_count = count;
    out->band_mask = nolk_audio_be64(p + 8);
    out->peaks = p + NOLK_AUDIO_SIGNATURE_HEADER_SIZE;
    return 0;
}

/* Peak i, for i below peak_count. */
static inline NolkAudioPeak nolk_audio_signature_peak(const NolkAudioSignatureStream *s, uint32_t i) {
    const uint8_t *r = s->peaks + (size_t)NOLK_AUDIO_SIGNATURE_PEAK_SIZE * i;
    NolkAudioPeak peak;
    peak.frame = nolk_audio_be32(r);
    peak.band = nolk_audio_be16(r + 4);
    return peak;
}

/* Bins (nolk_audio_fine_signature_pcm): the bin of every peak of a signature, in its order. */
typedef struct NolkAudioBinsStream {
    uint32_t peak_count;
    const uint8_t *bins;
} NolkAudioBinsStream;

static inline int nolk_audio_read_bins_stream(const uint8_t *p, size_t len, NolkAudioBinsStream *out) {
    uint32_t count;
    if (nolk_audio_stream_counts_(p, len, NOLK_AUDIO_BINS_HEADER_SIZE, 0, NOLK_AUDIO_BIN_SIZE, &count)) return -1;
    out->peak_count = count;
    out->bins = p + NOLK_AUDIO_BINS_HEADER_SIZE;
    return 0;
}

/* Bin i, for i below peak_count. */
static inline uint16_t nolk_audio_bin(const NolkAudioBinsStream *s, uint32_t i) {
    return nolk_audio_be16(s->bins + (size_t)NOLK_AUDIO_BIN_SIZE * i);
}

/* Match (nolk_audio_match). */
typedef struct NolkAudioMatchStream {
    uint32_t query_frame_count;
    uint32_t query_peak_count;
    uint32_t match_count;
    const uint8_t *records; /* ranked: votes descending, then id ascending */
} NolkAudioMatchStream;

typedef struct NolkAudioMatchRecord {
    uint32_t id;         /* order of addition to the builder */
    int64_t offset;      /* query frame - reference frame, in analysis frames */
    uint32_t votes;      /* at the offset and its two neighbours */
    uint32_t total_votes; /* at every offset */
} NolkAudioMatchRecord;

static inline int nolk_audio_read_match_stream(const uint8_t *p, size_t len, NolkAudioMatchStream *out) {
    uint32_t count;
    if (nolk_audio_stream_counts_(p, len, NOLK_AUDIO_MATCH_HEADER_SIZE, 8, NOLK_AUDIO_MATCH_RECORD_SIZE, &count))
        return -1;
    out->query_frame_count = nolk_audio_be32(p);
    out->query_peak_count = nolk_audio_be32(p + 4);
    out->match_count = count;
    out->records = p + NOLK_AUDIO_MATCH_HEADER_SIZE;
    return 0;
}

/* Record i, for i below match_count. */
static inline NolkAudioMatchRecord nolk_audio_match_record(const NolkAudioMatchStream *m, uint32_t i) {
    const uint8_t *r = m->records + (size_t)NOLK_AUDIO_MATCH_RECORD_SIZE * i;
    NolkAudioMatchRecord rec;
    rec.id = nolk_audio_be32(r);
    rec.offset = (int64_t)nolk_audio_be64(r + 4);
    rec.votes = nolk_audio_be32(r + 12);
    rec.total_votes = nolk_audio_be32(r + 16);
    return rec;
}

/* ---- the engine's streams (nolk_audio_engine.h) ----
 * A header names its own size and its records' size: a reader steps by those, so that a later
 * version that appends fields still reads. Each read_* function returns 0 and fills *out when
 * the stream is of the version this header reads, its sizes are at least that version's and it is exactly
 * as long as they and its count say; otherwise -1, leaving *out alone. */

/* The sizes at the head of an engine stream; 0 when the stream is exactly header_size +
 * count * record_size long, with the count at count_at. */
static inline int nolk_audio_engine_sizes_(const uint8_t *p, size_t len, uint32_t version, size_t header,
                                           size_t record, size_t count_at, uint32_t *sizes) {
    uint32_t count;
    if (p == NULL || len < header || nolk_audio_be32(p) != version) return -1;
    sizes[0] = nolk_audio_be32(p + 4), sizes[1] = nolk_audio_be32(p + 8);
    if (sizes[0] < header || sizes[1] < record || sizes[0] > len) return -1;
    count = nolk_audio_be32(p + count_at);
    return (uint64_t)(len - sizes[0]) == (uint64_t)count * sizes[1] ? 0 : -1;
}

/* Identify (nolk_audio_identify, nolk_audio_identify_merge). */
typedef struct NolkAudioIdentifyStream {
    uint32_t header_size, record_size;
    uint32_t query_frame_count; /* of the query as given (factor 1) */
    uint32_t query_peak_count;
    uint32_t tries;
    double identified_at;   /* the threshold for those tries */
    double speed_tolerance; /* percent */
    double confidence;      /* of the first record; 0 without records */
    uint32_t identified;    /* 1: the first record is accepted */
    uint32_t record_count;
    const uint8_t *records;
} NolkAudioIdentifyStream;

typedef struct NolkAudioIdentifyRecord {
    uint32_t id;          /* the caller's id of the reference */
    uint32_t votes;       /* at the offset and its two neighbours */
    int64_t offset;       /* query frame - reference frame, at the record's speed */
    uint32_t total_votes; /* at every offset */
    uint32_t frames;      /* of the try that gave the record */
    uint32_t peaks;
    uint32_t accepted;    /* 1: this record identifies the query */
    double confidence;
    double speed;         /* the try's factor: the query played this many times as fast */
    uint32_t runner_up;   /* the local runner-up: the highest votes 5 to 300 offsets away (0
                             below NOLK_AUDIO_MINIMUM_VOTES votes) */
} NolkAudioIdentifyRecord;

static inline int nolk_audio_read_identify_stream(const uint8_t *p, size_t len, NolkAudioIdentifyStream *out) {
    uint32_t sizes[2];
    if (nolk_audio_engine_sizes_(p, len, NOLK_AUDIO_IDENTIFY_VERSION, NOLK_AUDIO_IDENTIFY_HEADER_SIZE,
                                 NOLK_AUDIO_IDENTIFY_RECORD_SIZE, 52, sizes))
        return -1;
    out->header_size = sizes[0], out->record_size = sizes[1];
    out->query_frame_count = nolk_audio_be32(p + 12);
    out->query_peak_count = nolk_audio_be32(p + 16);
    out->tries = nolk_audio_be32(p + 20);
    out->identified_at = nolk_audio_be_double(p + 24);
    out->speed_tolerance = nolk_audio_be_double(p + 32);
    out->confidence = nolk_audio_be_double(p + 40);
    out->identified = nolk_audio_be32(p + 48);
    out->record_count = nolk_audio_be32(p + 52);
    out->records = p + sizes[0];
    return 0;
}

/* Record i, for i below record_count. */
static inline NolkAudioIdentifyRecord nolk_audio_identify_record(const NolkAudioIdentifyStream *s, uint32_t i) {
    const uint8_t *r = s->records + (size_t)s->record_size * i;
    NolkAudioIdentifyRecord rec;
    rec.id = nolk_audio_be32(r);
    rec.votes = nolk_audio_be32(r + 4);
    rec.offset = (int64_t)nolk_audio_be64(r + 8);
    rec.total_votes = nolk_audio_be32(r + 16);
    rec.frames = nolk_audio_be32(r + 20);
    rec.peaks = nolk_audio_be32(r + 24);
    rec.accepted = nolk_audio_be32(r + 28);
    rec.confidence = nolk_audio_be_double(r + 32);
    rec.speed = nolk_audio_be_double(r + 40);
    rec.runner_up = nolk_audio_be32(r + 48);
    return rec;
}

/* Segments (nolk_audio_timeline_feed, nolk_audio_timeline_finish). */
typedef struct NolkAudioSegmentStream {
    uint32_t header_size, record_size;
    int32_t status;         /* 0, or the status at which the analysis stopped */
    uint64_t windows;       /* matched so far */
    uint64_t frames;        /* analysis frames of the stream so far */
    uint32_t partial_bytes; /* left out after the last whole sample frame, at the finish */
    uint32_t segment_count;
    const uint8_t *segments;
} NolkAudioSegmentStream;

typedef struct NolkAudioSegment {
    uint32_t known;      /* 1: a reference, 0: unknown audio */
    uint32_t id;         /* the builder's id of the reference */
    uint64_t start, end; /* analysis frames of the stream, end exclusive */
    int64_t anchor;      /* the stream frame where the reference's frame 0 falls */
    double confidence;   /* the highest of its windows */
    uint64_t windows;
} NolkAudioSegment;

static inline int nolk_audio_read_segment_stream(const uint8_t *p, size_t len, NolkAudioSegmentStream *out) {
    uint32_t sizes[2];
    if (nolk_audio_engine_sizes_(p, len, NOLK_AUDIO_SEGMENTS_VERSION, NOLK_AUDIO_SEGMENTS_HEADER_SIZE,
                                 NOLK_AUDIO_SEGMENTS_RECORD_SIZE, 36, sizes))
        return -1;
    out->header_size = sizes[0], out->record_size = sizes[1];
    out->status = (int32_t)nolk_audio_be32(p + 12);
    out->windows = nolk_audio_be64(p + 16);
    out->frames = nolk_audio_be64(p + 24);
    out->partial_bytes = nolk_audio_be32(p + 32);
    out->segment_count = nolk_audio_be32(p + 36);
    out->segments = p + sizes[0];
    return 0;
}

/* Segment i, for i below segment_count. */
static inline NolkAudioSegment nolk_audio_segment(const NolkAudioSegmentStream *s, uint32_t i) {
    const uint8_t *r = s->segments + (size_t)s->record_size * i;
    NolkAudioSegment seg;
    seg.known = nolk_audio_be32(r);
    seg.id = nolk_audio_be32(r + 4);
    seg.start = nolk_audio_be64(r + 8);
    seg.end = nolk_audio_be64(r + 16);
    seg.anchor = (int64_t)nolk_audio_be64(r + 24);
    seg.confidence = nolk_audio_be_double(r + 32);
    seg.windows = nolk_audio_be64(r + 40);
    return seg;
}

/* Duplicates (nolk_audio_duplicates_of, nolk_audio_duplicates_merge). */
typedef struct NolkAudioDuplicatesStream {
    uint32_t header_size, pair_size, member_size;
    uint32_t pair_count, member_count;
    const uint8_t *pairs, *members;
} NolkAudioDuplicatesStream;

typedef struct NolkAudioDuplicatePair {
    uint32_t a, b;                /* the collection's ids, a < b */
    uint64_t a_start, a_end;      /* analysis frames of a, end exclusive */
    uint64_t b_start, b_end;      /* the same audio in b's frames */
    double confidence;            /* the verdict's, of the span */
    double speed;                 /* how many times as fast b plays as a */
    uint32_t whole;               /* 1: the span covers almost all of both */
    uint32_t votes;
} NolkAudioDuplicatePair;

static inline int nolk_audio_read_duplicates_stream(const uint8_t *p, size_t len, NolkAudioDuplicatesStream *out) {
    uint32_t header, pair_size, member_size, pairs, members;
    if (p == NULL || len < NOLK_AUDIO_DUPLICATES_HEADER_SIZE || nolk_audio_be32(p) != NOLK_AUDIO_DUPLICATES_VERSION) return -1;
    header = nolk_audio_be32(p + 4), pair_size = nolk_audio_be32(p + 8), member_size = nolk_audio_be32(p + 12);
    pairs = nolk_audio_be32(p + 16), members = nolk_audio_be32(p + 20);
    if (header < NOLK_AUDIO_DUPLICATES_HEADER_SIZE || pair_size < NOLK_AUDIO_DUPLICATES_PAIR_SIZE ||
        member_size < NOLK_AUDIO_DUPLICATES_MEMBER_SIZE ||
        (uint64_t)header + (uint64_t)pair_size * pairs + (uint64_t)member_size * members != (uint64_t)len)
        return -1;
    out->header_size = header, out->pair_size = pair_size, out->member_size = member_size;
    out->pair_count = pairs, out->member_count = members;
    out->pairs = p + header;
    out->members = p + header + (size_t)pair_size * pairs;
    return 0;
}

/* Pair i, for i below pair_count. */
static inline NolkAudioDuplicatePair nolk_audio_duplicates_pair(const NolkAudioDuplicatesStream *s, uint32_t i) {
    const uint8_t *r = s->pairs + (size_t)s->pair_size * i;
    NolkAudioDuplicatePair pair;
    pair.a = nolk_audio_be32(r), pair.b = nolk_audio_be32(r + 4);
    pair.a_start = nolk_audio_be64(r + 8), pair.a_end = nolk_audio_be64(r + 16);
    pair.b_start = nolk_audio_be64(r + 24), pair.b_end = nolk_audio_be64(r + 32);
    pair.confidence = nolk_audio_be_double(r + 40), pair.speed = nolk_audio_be_double(r + 48);
    pair.whole = nolk_audio_be32(r + 56), pair.votes = nolk_audio_be32(r + 60);
    return pair;
}

/* Group member i, for i below member_count: its group (counted from 0) and its id. */
static inline void nolk_audio_duplicates_member(const NolkAudioDuplicatesStream *s, uint32_t i, uint32_t *group,
                                                uint32_t *id) {
    const uint8_t *r = s->members + (size_t)s->member_size * i;
    *group = nolk_audio_be32(r), *id = nolk_audio_be32(r + 4);
}

#ifdef __cplusplus
}
#endif

#endif /* NOLK_AUDIO_STREAMS_H */
