// The references of a match split over shards, one index builder each, so that a query runs on
// every shard at once and the engine merges the shards' answers into one ranking. Each shard is
// searched through its candidate index (nolk_audio_search), which a builder lays out only from
// nolk_audio_search_from() references with bins: below that it votes every reference.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "input.hpp"
#include "stored.hpp"
#include "streams.hpp"

namespace cli {

// The references of one builder, with the position in the reference list of each id it gave.
struct Shard {
    Builder index{nolk_audio_index_new()};
    std::vector<std::uint32_t> global;  // the engine's ids of the builder's references
    std::size_t binned = 0;             // of them, added with their bins
};

struct Failure {
    std::string file, error;
};

// Every reference, by position: catalogue references first (in id order), then files.
struct ShardedIndex {
    std::vector<Shard> shards;
    std::vector<std::string> names;  // position -> name (the path as given, for files)
    std::size_t indexed = 0, tried = 0;
    std::vector<Failure> failed;
};

// The fewest queries for which `match` lays out the candidate index (unless told otherwise): the
// layout costs what the full scan of about 32 ten-second queries costs, whatever the catalogue's
// size (bench/scale: 15 to 18 s at 10^4 references against 0.47 s a query), so fewer queries are
// answered sooner by the full scan, and more by the search. (The server lays the index out
// once, for all the requests it will answer.)
inline constexpr std::size_t kSearchQueries = 32;

// How many shards `jobs` threads split the references into: one per thread, except when the search
// may use the candidate index (not `exhaustive`), where no shard is made smaller than
// nolk_audio_search_from() references with bins if there are that many in all (a smaller one would
// vote every reference), so fewer shards then. `files` counts the reference files given; the
// catalogues' references with bins are counted (a catalogue that does not open counts none).
std::size_t shard_count(std::size_t jobs, const std::vector<std::string> &catalogues, std::size_t files, bool exhaustive);

// Every stored signature of the catalogue files, with its bins where it has them; reference
// position p goes to shard p % shards.
void load_catalogues(const std::vector<std::string> &files, ShardedIndex &ix);

// Analyses the files on `jobs` threads, each read as a stream, and adds them with their bins to
// the shards in the order given (position p to shard p % shards); a progress bar unless json.
void index_files(const std::vector<std::string> &refs, ShardedIndex &ix, bool json, std::size_t jobs);

// The query of the audio, analysed once at every speed of the tolerance.
Expected<QueryHandle> query_of(const Pcm &pcm, double tolerance);

// How the shards were searched for one query.
struct SearchSummary {
    bool reported = false;    // the shards hold at least nolk_audio_search_from() references with bins
                              // in all, the size from which a search uses the candidate index: how it
                              // searched is worth telling
    bool exhaustive = true;   // every shard voted every one of its references
    std::uint64_t voted = 0;  // references voted in full, over the shards
    std::uint64_t references = 0, binned = 0;
    void add(const NolkAudioSearchInfo &info, std::size_t shard_references, std::size_t shard_binned);
    // The answer's "search" field: {"exhaustive": .., "voted": .., "references": ..}.
    nlohmann::ordered_json json() const;
    // For the query's line: "voted N of M references" (", in full" when exhaustive).
    std::string text() const;
};

// One query, analysed once at every speed of the tolerance, against every shard that holds
// references, on up to one thread per core, through each shard's candidate index
// (NOLK_AUDIO_SEARCH_EXHAUSTIVE with `exhaustive`); the engine merges the shards' answers into one
// ranking whose records name reference positions.
Expected<Identified> identify(const ShardedIndex &ix, const Pcm &pcm, double tolerance, bool exhaustive = false,
                              SearchSummary *summary = nullptr);

// The names of the first `shown` records.
std::vector<std::string> names_of(const ShardedIndex &ix, const Identified &r, std::size_t shown);

}  // namespace cli
