// Duplicates in a catalogue: the search (the engine's, over every stored signature, on a thread
// pool), its answer as JSON and text, shared by `catalogue duplicates`, `catalogue add` and the
// server's GET /v1/duplicates.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "nolk_audio_engine.h"

namespace cli {

// The collection handle, released when it goes.
struct CollectionHandle {
    NolkAudioCollection *c = nolk_audio_collection_new();
    CollectionHandle() = default;
    CollectionHandle(const CollectionHandle &) = delete;
    CollectionHandle &operator=(const CollectionHandle &) = delete;
    ~CollectionHandle() { nolk_audio_collection_free(c); }
};

// One pair as the duplicates stream gives it (frames of a and of b, a < b).
struct DuplicatePair {
    std::uint32_t a = 0, b = 0;
    std::uint64_t a_start = 0, a_end = 0, b_start = 0, b_end = 0;
    double confidence = 0, speed = 1;
    bool whole = false;
    std::uint32_t votes = 0;
};
struct Duplicates {
    std::vector<DuplicatePair> pairs;
    std::vector<std::vector<std::uint32_t>> groups;
};

// Appends a stored signature under the next id, with its bins when they are given and read
// (a reference whose bins do not is added without them, and every search matches it in full).
bool add_reference(const CollectionHandle &c, std::span<const std::uint8_t> signature, std::span<const std::uint8_t> bins);

// Reads a duplicates stream (false: it does not read as one).
bool read_duplicates(std::span<const std::uint8_t> stream, Duplicates &out);

// Seconds of S as analysis frames (rounded up).
std::uint64_t frames_of_seconds(double seconds);

// Every pair of the collection's n references once: reference i against [i + 1, n) on `jobs`
// threads (0: one per core), through the candidate index unless `exhaustive`, progress(done)
// after each reference. Empty on failure.
using DoneFn = void (*)(void *ctx, std::size_t done);
Duplicates find_duplicates(const CollectionHandle &c, std::uint32_t n, std::uint64_t min_frames, double tolerance, unsigned jobs,
                           bool exhaustive, DoneFn done = nullptr, void *ctx = nullptr);

// The answer's JSON: {"references", "min_seconds", "speed_tolerance", "pairs": [...], "groups": [[names]]}.
nlohmann::ordered_json duplicates_json(const Duplicates &d, const std::vector<std::string> &names, double min_seconds,
                                       double tolerance);
// One pair's JSON: {"a": {"name", "start", "end"}, "b": {...}, "offset", "seconds", "speed", "confidence", "whole"}.
nlohmann::ordered_json pair_json(const DuplicatePair &p, const std::string &a, const std::string &b);
// One pair as a line of text (without newline).
std::string pair_text(const DuplicatePair &p, const std::string &a, const std::string &b);

// What the files just added share with the references stored before them: each added file's
// pair with each stored reference (a: the file, b: the reference), at the default 10 s, on
// `jobs` threads (0: one per core).
struct Db;
struct AddedDuplicate {
    std::string file, reference;
    DuplicatePair pair;
};
std::vector<AddedDuplicate> duplicates_of_added(const Db &db, const std::set<std::string> &added, unsigned jobs);

}  // namespace cli
