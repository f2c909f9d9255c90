// One query identified against a catalogue held in one builder or in several (shards): every try
// of the query matched, each record judged (confidence.hpp), each reference's best record over the
// tries kept (tries.hpp), the records named by the caller's ids and ranked, and the whole written
// as the identify stream of nolk_audio_engine.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bytes.hpp"
#include "ffi.hpp"
#include "peaks.hpp"

namespace engine {

// One try: the query stretched by `factor` (1: as given), analysed.
struct Try {
    double factor = 1.0;
    peaks::Signature signature;
    std::vector<std::uint16_t> bins;  // of the signature's peaks, when the query has them
};

// The object behind a query handle (NolkAudioQuery *): the tries, factor 1 first.
struct Query {
    double tolerance = 0.0;  // percent
    std::vector<Try> tries;
    bool fine = false;  // every try has its bins
};

// The query of checked PCM at every factor of the tolerance; nothing when the sample count is
// not a whole number of frames.
std::optional<Query> query_of_pcm(std::span<const std::uint8_t> pcm, std::uint32_t channels, double tolerance);

// One record of the identify stream.
struct Record {
    std::uint32_t id = 0;  // the caller's
    std::uint32_t votes = 0;
    std::int64_t offset = 0;
    std::uint32_t total_votes = 0;
    std::uint32_t frames = 0, peaks = 0;  // of the try that gave the record
    bool accepted = false;
    double confidence = 0.0;
    double speed = 1.0;
    std::uint32_t runner_up = 0;  // table::Match::runner_up
};

struct Identified {
    std::uint32_t frames = 0, peaks = 0;  // of the query as given
    std::uint32_t tries = 1;
    double tolerance = 0.0;
    std::vector<Record> records;  // ranked (rank())
};

// Ranks records: by votes descending, then id, for one try; by confidence descending, then
// votes descending, then id, for several (the order in which the best records of the tries are
// found does not matter then).
void rank(std::vector<Record> &records, std::uint32_t tries);

// Every try against the builder's references; the builder's id i is named ids[i] (i itself
// when ids is empty). A reference's best record over several tries is the one of the highest
// confidence, then the most votes, then the earliest factor.
//
// With `voted`, try t votes only for the builder's references voted[t] (ascending), whose records
// are exactly those a vote for every reference gives them.
Identified identify(const Query &query, const ffi::IndexBuilder &builder, std::span<const std::uint32_t> ids,
                    std::span<const std::vector<std::uint32_t>> voted = {});

// What a search did (NolkAudioSearchInfo).
struct SearchInfo {
    bool exhaustive = false;
    std::uint32_t reason = 0;  // NOLK_AUDIO_SEARCH_BY_*
    std::uint32_t voted = 0, candidates = 0;
    std::uint64_t postings = 0;
};

// The candidates of each try a search votes for, and the references added without bins.
inline constexpr std::size_t kCandidates = 64;
// The fewest references with bins for which the candidate index is used.
inline constexpr std::size_t kSearchFrom = 1024;

// What a search votes: the candidates, every reference of the builder without bins and `also`,
// ascending, each once.
std::vector<std::uint32_t> voted_references(const ffi::IndexBuilder &builder, std::vector<std::uint32_t> candidates,
                                            std::span<const std::uint32_t> also = {});

// identify() through the builder's candidate index (nolk_audio_search).
Identified search(const Query &query, const ffi::IndexBuilder &builder, std::span<const std::uint32_t> ids,
                  bool exhaustive, SearchInfo &info);

// The identify stream, and back; a stream of another version or length is nothing.
bytes::Buffer identify_stream(const Identified &r);
std::optional<Identified> parse_identify_stream(std::span<const std::uint8_t> stream);

// The streams of one query against several builders as one: nothing when one of them does not
// read or they are of different queries.
std::optional<Identified> merge(std::span<const std::span<const std::uint8_t>> streams);

}  // namespace engine
