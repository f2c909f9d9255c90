// catalogue add, list, remove, info, verify: the SQLite file of references.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

struct CatalogueOptions {
    std::string file;
    std::vector<std::string> paths;  // add: files and folders; remove: names
    std::uint64_t jobs = 0;          // 0: one per core
    std::uint64_t reanalyse = 0;
    std::uint64_t wait = 10;         // seconds to wait for another writer
    bool json = false;
};
int cmd_catalogue_add(const CatalogueOptions &o);
int cmd_catalogue_list(const CatalogueOptions &o);
int cmd_catalogue_remove(const CatalogueOptions &o);
int cmd_catalogue_info(const CatalogueOptions &o);
int cmd_catalogue_verify(const CatalogueOptions &o);

struct DuplicatesOptions {
    std::string file;
    double min_seconds = 10, speed_tolerance = 0;
    std::uint64_t jobs = 0;  // 0: one per core
    bool json = false;
    bool exhaustive = false;  // match every partner, not only the search's candidates
};
int cmd_catalogue_duplicates(const DuplicatesOptions &o);

}  // namespace cli
