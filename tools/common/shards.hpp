// The references of a match split over shards, one index builder each, so that a query runs on
// every shard at once and the engine merges the shards' answers into one ranking.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "input.hpp"
#include "stored.hpp"
#include "streams.hpp"

namespace cli {

// The references of one builder, with the position in the reference list of each id it gave.
struct Shard {
    Builder index{nolk_audio_index_new()};
    std::vector<std::uint32_t> global;  // the engine's ids of the builder's references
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

// Every stored signature of the catalogue files; reference position p goes to shard p % shards.
void load_catalogues(const std::vector<std::string> &files, ShardedIndex &ix);

// Analyses the files, shard k's share on thread k, each read as a stream; a progress bar unless json.
void index_files(const std::vector<std::string> &refs, ShardedIndex &ix, bool json);

// The query of the audio, analysed once at every speed of the tolerance.
Expected<QueryHandle> query_of(const Pcm &pcm, double tolerance);

// One query, analysed once at every speed of the tolerance, against every shard that holds
// references, on up to one thread per core; the engine merges the shards' answers into one
// ranking whose records name reference positions.
Expected<Identified> identify(const ShardedIndex &ix, const Pcm &pcm, double tolerance);

// The names of the first `shown` records.
std::vector<std::string> names_of(const ShardedIndex &ix, const Identified &r, std::size_t shown);

}  // namespace cli
