// What every command shares: exit statuses, error lines, the progress bar, option values.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace cli {

inline constexpr int kOk = 0, kFailed = 1, kUsage = 2;

inline void print_error(const std::string &file, const std::string &why) {
    std::fprintf(stderr, "nolk-audio: %s: %s\n", file.c_str(), why.c_str());
}
// Something the file's reading ran into and went on from ("truncated: ...").
inline void print_warning(const std::string &file, const std::string &what) {
    if (!what.empty()) std::fprintf(stderr, "nolk-audio: %s: warning: %s\n", file.c_str(), what.c_str());
}

inline double since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Whether stdout took everything: a full disk or a closed pipe turns a success into a failure.
bool flush_stdout();

// A bar on stderr with the rate and the time left, drawn only on a terminal.
struct Progress {
    std::string what;
    std::size_t total = 0;
    bool shown = false;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    void draw(std::size_t done) const;
    void finish(std::size_t done) const;
};
Progress progress_for(const std::string &what, std::size_t total, bool json);

// Files found under the given paths: folders searched recursively (hidden names skipped, each
// folder's files sorted), where only audio files are taken, told by their first bytes; files
// such as cover art, playlists and cue sheets are passed over quietly by their extensions.
// Paths that do not exist and folders that cannot be read go to `problems` with the reason.
using Problems = std::vector<std::pair<std::string, std::string>>;
std::vector<std::string> expand(const std::vector<std::string> &paths, Problems &problems, bool once = false);

struct MatchOptions {
    std::vector<std::string> refs, catalogues, queries;
    std::uint64_t top = 5, jobs = 0;  // jobs 0: one per core
    double speed_tolerance = 0;  // percent; 0 matches the query as given only
    bool json = false;
};
int cmd_match(const MatchOptions &o);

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
};
int cmd_catalogue_duplicates(const DuplicatesOptions &o);

}  // namespace cli
