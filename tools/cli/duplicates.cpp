// catalogue duplicates: every pair of stored references that share audio, and the groups of
// whole copies.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "catalogue.hpp"
#include "catalogue_cmd.hpp"
#include "common.hpp"
#include "duplicates.hpp"

namespace cli {

using Json = nlohmann::ordered_json;

// Opens the catalogue read-only and loads every stored signature into one collection. It searches
// that collection for pairs sharing at least min_seconds and prints them, followed by the groups
// of whole copies.
int cmd_catalogue_duplicates(const DuplicatesOptions &o) {
    auto db = open_catalogue(o.file, Mode::Read);
    if (!db.ok()) return print_error(o.file, db.error), kFailed;
    CollectionHandle c;
    std::vector<std::string> names;
    std::string bad;
    // The callback returns false to stop the walk. names[i] is the name of the i-th reference
    // added, which is how the ids in pairs and groups are looked up below.
    const std::string err = for_each_signature(db.value, [&](std::int64_t, std::string name, std::span<const std::uint8_t> sig, std::span<const std::uint8_t> bins) {
        if (!add_reference(c, sig, bins)) return bad = name, false;
        names.push_back(std::move(name));
        return true;
    });
    // A failed catalogue read is reported ahead of a signature that did not parse.
    if (!err.empty()) return print_error(o.file, err), kFailed;
    if (!bad.empty()) return print_error(o.file, "the stored signature of '" + bad + "' does not read; run 'catalogue verify'"), kFailed;
    const auto n = static_cast<std::uint32_t>(names.size());
    Progress bar = progress_for("searching", n, o.json);
    // The captureless lambda converts to a plain function pointer; ctx is &bar, so the bar is
    // redrawn while the search runs.
    const Duplicates d = find_duplicates(c, n, frames_of_seconds(o.min_seconds), o.speed_tolerance, static_cast<unsigned>(o.jobs),
                                         o.exhaustive, [](void *ctx, std::size_t done) { static_cast<const Progress *>(ctx)->draw(done); }, &bar);
    bar.finish(n);
    if (o.json) {
        Json j = {{"catalogue", o.file}};
        // The "catalogue" key comes first, and the result's fields are merged in after it.
        j.update(duplicates_json(d, names, o.min_seconds, o.speed_tolerance));
        std::puts(j.dump().c_str());
    } else {
        for (const DuplicatePair &p : d.pairs) std::printf("%s\n", pair_text(p, names[p.a], names[p.b]).c_str());
        for (const auto &g : d.groups) {
            std::string line = "whole copies:";
            for (std::uint32_t id : g) line += " " + names[id];
            std::printf("%s\n", line.c_str());
        }
        std::printf("%s: %zu pairs sharing at least %g s, %zu groups of whole copies; %u references\n", o.file.c_str(), d.pairs.size(),
                    o.min_seconds, d.groups.size(), n);
    }
    return flush_stdout() ? kOk : kFailed;
}

}  // namespace cli
