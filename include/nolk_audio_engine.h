/*
 * nolk_audio_engine.h: what a user is told about a query, decided once for every interface.
 *
 * The library's matcher (nolk_audio.h) ranks references by votes; this part of the library turns
 * a ranking into the answer a user reads: the confidence of each record against chance, whether
 * it is accepted, the verdict, the speed-tolerant tries of a query that plays a few percent fast
 * or slow, the timeline of a long recording, and the reason a WAV file was refused. The tool,
 * the server, Python and Java all call these functions, so each rule has one implementation.
 *
 * Conventions are those of nolk_audio.h: statuses NOLK_AUDIO_OK, NOLK_AUDIO_BAD_ARGUMENT (-1,
 * nothing ran) and NOLK_AUDIO_FAILED (-2, the input was rejected); results handed out through
 * out_ptr/out_len as buffers released with nolk_audio_free; on a negative status the
 * out-parameters are left untouched and nothing stays allocated. No global state, no threads,
 * no files, no clocks.
 *
 * The verdict. A record's votes v (its counts at the best offset and its two neighbours) are
 * judged against the votes chance alone gives a query of P peaks: each peak meets at most one
 * reference peak in those three offsets, so foreign audio gives at most X ~ Binomial(P, 0.4),
 *
 *     confidence(P, v) = -log10 P(X >= v), with v = min(v, P); 0 when P = 0 or v <= 0.4 P,
 *
 * A record that chance alone cannot reach by this test may still stand far above the offsets
 * beside it: noise or a second sound masks most of a true match's peaks, but what is left all
 * lands on one offset, while chance lifts a whole stretch of offsets together (a dense passage).
 * With M the record's local runner-up (the highest window of three offsets 5 to 300 offsets
 * from its own; see the identify stream), its local score is
 *
 *     local(v, M) = (v - M) / sqrt(M + 1),
 *
 * the margin over the runner-up in units of chance's spread at the runner-up's level.
 *
 * A record is accepted when it has at least NOLK_AUDIO_MINIMUM_VOTES votes and either its
 * confidence is at least NOLK_AUDIO_IDENTIFIED_AT or its local score is at least
 * NOLK_AUDIO_LOCAL_AT. A query matched T times (T speeds) is held to
 * NOLK_AUDIO_IDENTIFIED_AT + log10(T) and sqrt(NOLK_AUDIO_LOCAL_AT^2 + 2 ln T) instead
 * (Bonferroni over the tries: the local score read as a normal deviate, whose tail falls as
 * exp(-x^2 / 2)). A record without local evidence (the plain match streams of nolk_audio.h)
 * is judged by its confidence alone. A query is identified when its best record is accepted.
 * The definition table is tests/verdict.tsv.
 *
 * Speed-tolerant tries. A query played f times as fast as its recording lands on other bands
 * and drifts against it. With a tolerance of t percent the query is stretched in time by an odd
 * number n >= 3 of factors spread over [1 - t/100, 1 + t/100] (the fewest for which every speed
 * lies within 1 % of one; 1 first, then 1 -+ k * 2t / (100 n)), each stretched copy analysed
 * once, when the query is made, and matched as an ordinary query; each reference keeps its best
 * record over the tries (highest confidence, then most votes, then the earliest factor), and
 * that record's factor is the speed the query was played at. A tolerance of 0 is one try.
 *
 * Output streams (multi-byte fields big-endian; a double is its IEEE-754 bits as a big-endian
 * u64; nolk_audio_streams.h reads them):
 *  - identify: header u32 version (2), u32 header_size, u32 record_size, u32 query frames,
 *    u32 query peaks (both of the query as given, factor 1), u32 tries, f64 identified_at (the
 *    threshold for those tries), f64 speed_tolerance (percent), f64 confidence (of the first
 *    record; 0 without records), u32 identified (0 or 1), u32 record_count; then per record
 *    u32 id (the caller's), u32 votes, i64 offset (query frame - reference frame at the
 *    record's factor), u32 total_votes, u32 frames, u32 peaks (of the try that gave the record),
 *    u32 accepted (0 or 1), f64 confidence, f64 speed (the try's factor), u32 runner_up (the
 *    local runner-up: the highest count at three neighbouring offsets centred 5 to 300 offsets
 *    from the record's, the others' counts around the match; 0 when none has votes, and for
 *    records of fewer than NOLK_AUDIO_MINIMUM_VOTES votes, which no verdict accepts). Records
 *    are ranked by votes descending, then id ascending, for one try; by confidence descending,
 *    then votes descending, then id ascending, for several. Version 2 has a 56-byte header and
 *    52-byte records (version 1 had 48-byte records without runner_up); a later version may
 *    append fields to either and says so in header_size and record_size, which a reader uses to
 *    step through the stream.
 *  - segments: header u32 version (1), u32 header_size, u32 record_size, i32 status (0, or
 *    the status at which the library stopped analysing the stream: what arrived before was
 *    still analysed and its segments are given), u64 windows (matched so far), u64 frames
 *    (analysis frames of the stream so far; after the finish, of the whole stream), u32
 *    partial_bytes (bytes after the last whole sample frame, left out at the finish; 0 before),
 *    u32 segment_count; then per segment u32 known (1: a reference, 0: unknown audio), u32 id
 *    (the builder's id of the reference; 0 for unknown audio), u64 start, u64 end (analysis
 *    frames of the stream, end exclusive), i64 anchor (the stream frame where the reference's
 *    frame 0 falls), f64 confidence (the highest of its windows), u64 windows. Version 1 has a
 *    40-byte header and 48-byte records; later versions may append fields as above.
 *  - duplicates: header u32 version (1), u32 header_size, u32 pair_size, u32 member_size,
 *    u32 pair_count, u32 member_count; then per pair u32 a, u32 b (the collection's ids, a < b),
 *    u64 a_start, u64 a_end (analysis frames of a, end exclusive), u64 b_start, u64 b_end (the
 *    same audio in b's frames), f64 confidence (the verdict's, of a's peaks in the span matched
 *    against b alone), f64 speed (how many times as fast b plays as a; 1 without a tolerance),
 *    u32 whole (1: the span covers at least 90 % of both), u32 votes; pairs ordered by (a, b);
 *    then per group member u32 group (from 0), u32 id: the groups of whole copies, each the
 *    references joined by whole pairs, members ascending, groups ordered by their first member.
 *    Version 1 has a 24-byte header, 64-byte pairs and 8-byte members.
 */
#ifndef NOLK_AUDIO_ENGINE_H
#define NOLK_AUDIO_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#include "nolk_audio.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The verdict's constants (see above and tests/verdict.tsv). */
#define NOLK_AUDIO_CHANCE_FRACTION 0.4
#define NOLK_AUDIO_IDENTIFIED_AT 4.0
#define NOLK_AUDIO_MINIMUM_VOTES 10
#define NOLK_AUDIO_LOCAL_AT 4.0
/* The highest speed tolerance a query takes, in percent. */
#define NOLK_AUDIO_MAX_SPEED_TOLERANCE 10.0

/* Stream versions and their byte sizes (layouts above). */
#define NOLK_AUDIO_IDENTIFY_VERSION 2
#define NOLK_AUDIO_IDENTIFY_HEADER_SIZE 56
#define NOLK_AUDIO_IDENTIFY_RECORD_SIZE 52
#define NOLK_AUDIO_SEGMENTS_VERSION 1
#define NOLK_AUDIO_SEGMENTS_HEADER_SIZE 40
#define NOLK_AUDIO_SEGMENTS_RECORD_SIZE 48
#define NOLK_AUDIO_DUPLICATES_VERSION 1
#define NOLK_AUDIO_DUPLICATES_HEADER_SIZE 24
#define NOLK_AUDIO_DUPLICATES_PAIR_SIZE 64
#define NOLK_AUDIO_DUPLICATES_MEMBER_SIZE 8

/* ---- the verdict ---- */

/* The confidence of `votes` votes of a query with `query_peaks` peaks (formula above). More
 * votes than peaks count as one per peak. Any arguments are valid. */
NOLK_AUDIO_API double nolk_audio_confidence(uint32_t query_peaks, uint32_t votes) NOLK_AUDIO_NOEXCEPT;

/* The confidence at which a record of a query tried `tries` times is accepted:
 * NOLK_AUDIO_IDENTIFIED_AT + log10(tries), and NOLK_AUDIO_IDENTIFIED_AT for 0 or 1 try. */
NOLK_AUDIO_API double nolk_audio_identified_at(size_t tries) NOLK_AUDIO_NOEXCEPT;

/* 1 when `votes` votes of a query with `query_peaks` peaks, tried `tries` times, identify it
 * by their confidence alone (at least NOLK_AUDIO_MINIMUM_VOTES votes, confidence at least
 * nolk_audio_identified_at(tries)), else 0: the verdict of a record without local evidence. */
NOLK_AUDIO_API int nolk_audio_accepted(uint32_t query_peaks, uint32_t votes, size_t tries) NOLK_AUDIO_NOEXCEPT;

/* The local score (v - M) / sqrt(M + 1) of `votes` votes v over the local runner-up M; negative
 * when the runner-up has more. Any arguments are valid. */
NOLK_AUDIO_API double nolk_audio_local_score(uint32_t votes, uint32_t runner_up) NOLK_AUDIO_NOEXCEPT;

/* The local score at which a record of a query tried `tries` times is accepted:
 * sqrt(NOLK_AUDIO_LOCAL_AT^2 + 2 ln(tries)), and NOLK_AUDIO_LOCAL_AT for 0 or 1 try. */
NOLK_AUDIO_API double nolk_audio_local_at(size_t tries) NOLK_AUDIO_NOEXCEPT;

/* 1 when a record of `votes` votes with local runner-up `runner_up`, of a query with
 * `query_peaks` peaks tried `tries` times, is accepted (the verdict above: at least
 * NOLK_AUDIO_MINIMUM_VOTES votes, and confidence at least nolk_audio_identified_at(tries) or
 * local score at least nolk_audio_local_at(tries)), else 0. The verdict of the identify
 * stream's records. */
NOLK_AUDIO_API int nolk_audio_accepted_local(uint32_t query_peaks, uint32_t votes, uint32_t runner_up,
                                             size_t tries) NOLK_AUDIO_NOEXCEPT;

/* ---- identifying one query ---- */

/* Handle of a query: the signature of every try, analysed once. Opaque; created by
 * nolk_audio_query_pcm or nolk_audio_query_signature, destroyed by nolk_audio_query_free.
 * A query is never changed after it is made: any number of threads may identify one query at
 * once, against the same builder or different ones. */
typedef struct NolkAudioQuery NolkAudioQuery;

/* A query from PCM (the conventions of nolk_audio_signature_pcm) with a speed tolerance in
 * percent, 0 to NOLK_AUDIO_MAX_SPEED_TOLERANCE (0: one try, the audio as given). -1: a null
 * pointer, a bad length or channel count, a tolerance out of range (or NaN). -2: the sample
 * count is not a whole number of frames. */
NOLK_AUDIO_CHECK NOLK_AUDIO_API int32_t nolk_audio_query_pcm(const uint8_t *pcm_ptr, size_t pcm_len, uint32_t channels,
                                                             double speed_tolerance,
                                                             NolkAudioQuery **out_query) NOLK_AUDIO_NOEXCEPT;

/* A query of one try from a stored signature stream (as nolk_audio_signature_pcm handed it out).
 * -1: a null pointer. -2: bytes that nolk_audio_index_add_signature refuses. */
NOLK_AUDIO_CHECK NOLK_AUDIO_API int32_t nolk_audio_query_signature(const uint8_t *sig_ptr, size_t sig_len,
                                                                   NolkAudioQuery **out_query) NOLK_AUDIO_NOEXCEPT;

/* A query of one try from a stored signature stream and its bins stream (as
 * nolk_audio_fine_signature_pcm handed them out), which nolk_audio_search can look up in the
 * candidate index. -1: a null pointer. -2: bytes that nolk_audio_index_add_fine_signature
 * refuses. (A query from PCM always has the bins of every try.) */
NOLK_AUDIO_CHECK NOLK_AUDIO_API int32_t nolk_audio_query_fine_signature(const uint8_t *sig_ptr, size_t sig_len,
                                                                        const uint8_t *bins_ptr, size_t bins_len,
                                                                        NolkAudioQuery **out_query) NOLK_AUDIO_NOEXCEPT;

/* Destroys a query. Null does nothing. Must not overlap any other call on it. */
NOLK_AUDIO_API void nolk_audio_query_free(NolkAudioQuery *query) NOLK_AUDIO_NOEXCEPT;

/* Matches every try of the query against the builder and hands out the identify stream.
 * The records name references by the caller's ids: the builder's id i becomes ids[i] (with
 * `ids` null, i itself), so that the streams of several builders holding shares of one catalogue
 * can be merged (nolk_audio_identify_merge). The builder is only read: several calls may share
 * it, as for nolk_audio_match (nolk_audio_index_add and nolk_audio_index_free must not overlap
 * them). Every try's signature was made with the query, so this call only matches: a query made
 * once can be identified against any number of builders. -1: a null query, builder or
 * out-parameter, or `ids` given with id_count below the builder's number of references
 * (id_count is not read when `ids` is null). */
NOLK_AUDIO_CHECK NOLK_AUDIO_API int32_t nolk_audio_identify(const NolkAudioQuery *query, const NolkAudioIndex *builder,
                                                            const uint32_t *ids, size_t id_count, uint8_t **out_ptr,
                                                            size_t *out_len) NOLK_AUDIO_NOEXCEPT;

/* ---- searching a large catalogue ---- */

/* nolk_audio_search flags: vote every reference in full, as nolk_audio_identify does. */
#define NOLK_AUDIO_SEARCH_EXHAUSTIVE 1u

/* What one search did. */
typedef struct NolkAudioSearchInfo {
    uint32_t exhaustive;  /* 1: every reference was voted in full (and why: `reason`) */
    uint32_t reason;      /* NOLK_AUDIO_SEARCH_BY_* below */
    uint32_t voted;       /* references voted in full */
    uint32_t candidates;  /* of them, chosen by the candidate index */
    uint64_t postings;    /* candidate-index postings read */
} NolkAudioSearchInfo;
#define NOLK_AUDIO_SEARCH_BY_CANDIDATES 0 /* the candidates and the references without bins */
#define NOLK_AUDIO_SEARCH_BY_REQUEST 1    /* the caller asked for NOLK_AUDIO_SEARCH_EXHAUSTIVE */
#define NOLK_AUDIO_SEARCH_BY_SIZE 2       /* too few references with bins for the index to pay, or
                                           * more postings than it holds (2^32: about 4 x 10^5
                                           * references of 3 minutes; shard such a catalogue) */
#define NOLK_AUDIO_SEARCH_BY_QUERY 3      /* the query has no bins (a stored plain signature) */

/* nolk_audio_identify through the builder's candidate index: the references whose fine-peak
 * triplets meet a try's most often at one offset (the candidates of each try, voted at every
 * try) and every reference added without bins are voted in full, and the identify stream holds
 * their records: each exactly the record nolk_audio_identify gives for that reference. The other references
 * are left out. The whole catalogue is voted instead (the stream is then nolk_audio_identify's)
 * when `flags` has NOLK_AUDIO_SEARCH_EXHAUSTIVE, when the builder holds fewer than
 * nolk_audio_search_from() references with bins, or when the query has no bins. `info`, when
 * not null, receives what the search did. The first search after references were added lays out
 * the candidate index (one pass over their bins); later ones only read it. Arguments and
 * concurrency as for nolk_audio_identify. */
NOLK_AUDIO_CHECK NOLK_AUDIO_API int32_t nolk_audio_search(const NolkAudioQuery *query, const NolkAudioIndex *builder,
                                                          const uint32_t *ids, size_t id_count, uint32_t flags,
                                                          NolkAudioSearchInfo *info, uint8_t **out_ptr,
                                                          size_t *out_len) NOLK_AUDIO_NOEXCEPT;

/* The fewest references with bins at which nolk_audio_search uses the candidate index. */
NOLK_AUDIO_API size_t nolk_audio_search_from(void) NOLK_AUDIO_NOEXCEPT;

/* Merges the identify streams of one query against several builders (each reference held by
 * one of them, named by the caller's ids) into the stream one builder holding them all would
 * give: the records of all, ranked as above, the verdict of the first. `streams[k]` holds
 * `lens[k]` bytes. -1: a null pointer or a count of 0. -2: a stream that does not read as an
 * identify stream, or streams of different queries (query frames, peaks, tries or tolerance
 * differ). */
NOLK_AUDIO_CHECK NOLK_AUDIO_API int32_t nolk_audio_identify_merge(const uint8_t *const *streams, const size_t *lens,
                                                                  size_t count, uint8_t **out_ptr,
                                                                  size_t *out_len) NOLK_AUDIO_NOEXCEPT;

/* ---- timelines ---- */

/* Handle of a timeline: what plays when in a stream of PCM fed block by block. The stream is
 * cut into windows of `window` analysis frames, one every `hop` frames; each window is matched
 * against the builder, and the windows' verdicts merged into segments: a run of windows of one
 * reference whose positions agree (within a frame) is one segment, cut to where the reference
 * is heard; stretches between them of at least `min_gap` frames are segments of unknown audio.
 * The stream is analysed once, as it arrives; memory stays bounded however long it runs. Not
 * for concurrent use: one thread at a time per timeline. */
typedef struct NolkAudioTimeline NolkAudioTimeline;

/* A timeline over the builder, for PCM of `channels` channels. It reads the builder's
 * references (their lengths and peaks) as it goes: the builder must not change, and must
 * outlive the timeline. -1: a null builder or out-parameter, a channel count outside 1 to
 * 65535, a window or hop of 0. */
NOLK_AUDIO_CHECK NOLK_AUDIO_API int32_t nolk_audio_timeline_new(const NolkAudioIndex *builder, uint32_t channels,
                                                                uint64_t window, uint64_t hop, uint64_t min_gap,
                                                                NolkAudioTimeline **out_timeline) NOLK_AUDIO_NOEXCEPT;

/* How the timeline's windows are matched: by default (flags 0) a builder of at least
 * nolk_audio_search_from() references with bins is searched through its candidate index, as
 * nolk_audio_search does (the references of the segment under way voted besides); with
 * NOLK_AUDIO_SEARCH_EXHAUSTIVE every window votes every reference. -1: a null timeline, or one
 * already fed. */
NOLK_AUDIO_CHECK NOLK_AUDIO_API int32_t nolk_audio_timeline_search(NolkAudioTimeline *timeline,
                                                                   uint32_t flags) NOLK_AUDIO_NOEXCEPT;

/* Feeds the next bytes of the stream (any amount, split anywhere: a partial sample frame waits
 * for the rest) and hands out the segments decided since the last call, often none. -1: a null
 * pointer, or a timeline already finished. */
NOLK_AUDIO_CHECK NOLK_AUDIO_API int32_t nolk_audio_timeline_feed(NolkAudioTimeline *timeline, const uint8_t *pcm_ptr,
                                                                 size_t pcm_len, uint8_t **out_ptr,
                                                                 size_t *out_len) NOLK_AUDIO_NOEXCEPT;

/* Ends the stream: analyses what is left (bytes after the last whole sample frame are left out
 * and counted in the stream's partial_bytes) and hands out the remaining segments, through the
 * stream's end. The timeline takes no more blocks afterwards. -1: a null pointer, or a timeline
 * already finished. */
NOLK_AUDIO_CHECK NOLK_AUDIO_API int32_t nolk_audio_timeline_finish(NolkAudioTimeline *timeline, uint8_t **out_ptr,
                                                                   size_t *out_len) NOLK_AUDIO_NOEXCEPT;

/* Destroys a timeline. Null does nothing. */
NOLK_AUDIO_API void nolk_audio_timeline_free(NolkAudioTimeline *timeline) NOLK_AUDIO_NOEXCEPT;

/* ---- duplicates in a collection ---- */

/* Handle of a collection: reference signatures (id = order of addition), kept as peaks and laid
 * out for matching, to be searched for the audio they share. Opaque; created by
 * nolk_audio_collection_new (never null), destroyed by nolk_audio_collection_free. Once filled
 * it is only read: any number of threads may search it at once. */
typedef struct NolkAudioCollection NolkAudioCollection;

NOLK_AUDIO_API NolkAudioCollection *nolk_audio_collection_new(void) NOLK_AUDIO_NOEXCEPT;

/* Appends a stored signature stream under the next id. -1: a null pointer. -2, with nothing
 * appended: bytes that nolk_audio_index_add_signature refuses. Must not overlap any other call
 * on the collection. */
NOLK_AUDIO_CHECK NOLK_AUDIO_API int32_t nolk_audio_collection_add_signature(NolkAudioCollection *collection,
                                                                            const uint8_t *sig_ptr,
                                                                            size_t sig_len) NOLK_AUDIO_NOEXCEPT;

/* Appends a signature with the bins of its peaks (nolk_audio_fine_signature_pcm / _wav), which
 * nolk_audio_duplicates_search can look up in the collection's candidate index. -1: a null
 * pointer. -2, with nothing appended: bytes that nolk_audio_index_add_fine_signature refuses.
 * Must not overlap any other call on the collection. */
NOLK_AUDIO_CHECK NOLK_AUDIO_API int32_t nolk_audio_collection_add_fine_signature(NolkAudioCollection *collection,
                                                                                 const uint8_t *sig_ptr, size_t sig_len,
                                                                                 const uint8_t *bins_ptr,
                                                                                 size_t bins_len) NOLK_AUDIO_NOEXCEPT;

/* Destroys a collection. Null does nothing. */
NOLK_AUDIO_API void nolk_audio_collection_free(NolkAudioCollection *collection) NOLK_AUDIO_NOEXCEPT;

/* The audio reference `reference` shares with each of references [first, first + count) but
 * itself, as the duplicates stream: a pair for each partner that shares at least min_frames
 * analysis frames with it (its longest shared span at one offset), accepted by the verdict.
 * The reference's whole signature is matched against the partners (at every factor of the
 * speed tolerance, percent, 0 to NOLK_AUDIO_MAX_SPEED_TOLERANCE, on the peaks: the stored
 * signatures carry no audio); where a partner's best offset stands out from chance, the run of
 * peaks that meet the partner's there is the shared span, and its peaks, matched alone against
 * the partner, must be accepted by the verdict (nolk_audio_accepted, for the number of tries).
 * A reference is never paired with itself, so a passage repeated inside it is no duplicate.
 * The stream's groups are those of its own pairs. Searching every reference i against
 * [i + 1, n) finds every pair once; the calls may run on several threads, and
 * nolk_audio_duplicates_merge joins their streams. -1: a null pointer, a reference or a range
 * outside the collection, a tolerance out of range (or NaN). Every partner is matched, as
 * nolk_audio_duplicates_search does with NOLK_AUDIO_SEARCH_EXHAUSTIVE. */
NOLK_AUDIO_CHECK NOLK_AUDIO_API int32_t nolk_audio_duplicates_of(const NolkAudioCollection *collection, uint32_t reference,
                                                                 uint32_t first, uint32_t count, uint64_t min_frames,
                                                                 double speed_tolerance, uint8_t **out_ptr,
                                                                 size_t *out_len) NOLK_AUDIO_NOEXCEPT;

/* nolk_audio_duplicates_of through the collection's candidate index: once at least
 * nolk_audio_search_from() references carry their bins, the partners matched are those the index
 * chooses for the reference's fine peaks at each factor of the tolerance (at most 64 a factor),
 * and every partner without bins; for each partner matched, the pair is the one
 * nolk_audio_duplicates_of gives. A reference without bins, a smaller collection and
 * NOLK_AUDIO_SEARCH_EXHAUSTIVE in `flags` match every partner. The first search after additions
 * lays the index out; searches may run on several threads. `info` (may be null) says what was
 * done, as for nolk_audio_search (its counts over the partners in the range). -1: as
 * nolk_audio_duplicates_of. */
NOLK_AUDIO_CHECK NOLK_AUDIO_API int32_t nolk_audio_duplicates_search(const NolkAudioCollection *collection,
                                                                     uint32_t reference, uint32_t first, uint32_t count,
                                                                     uint64_t min_frames, double speed_tolerance,
                                                                     uint32_t flags, NolkAudioSearchInfo *info,
                                                                     uint8_t **out_ptr, size_t *out_len) NOLK_AUDIO_NOEXCEPT;

/* Joins duplicates streams into one: every pair once (a pair in several streams keeps the
 * record of highest confidence, then longest span), and the groups of whole copies over all of
 * them. `streams[k]` holds `lens[k]` bytes. -1: a null pointer or a count of 0. -2: a stream
 * that does not read as a duplicates stream. */
NOLK_AUDIO_CHECK NOLK_AUDIO_API int32_t nolk_audio_duplicates_merge(const uint8_t *const *streams, const size_t *lens,
                                                                    size_t count, uint8_t **out_ptr,
                                                                    size_t *out_len) NOLK_AUDIO_NOEXCEPT;

/* ---- refused files ---- */

/* Why nolk_audio_decode_wav refuses the file: a constant text such as
 * "invalid magic: riff signature" (static storage, never freed, the same for every call), or
 * NULL when the file decodes (also when it is not at 44100 Hz). A null `wav_ptr` is
 * "bad argument: null pointer". */
NOLK_AUDIO_API const char *nolk_audio_wav_refusal(const uint8_t *wav_ptr, size_t wav_len) NOLK_AUDIO_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* NOLK_AUDIO_ENGINE_H */
