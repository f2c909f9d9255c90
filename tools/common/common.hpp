// What every command shares: exit statuses, error lines, the progress bar, the files named.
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

// Why the library turned the audio away, from its status.
inline std::string refused(std::int32_t status) { return "the library refused the audio (status " + std::to_string(status) + ")"; }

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

}  // namespace cli
