/*
 * Analyses each given file into its signature stream and prints one row per file (frames, peaks,
 * band mask, peaks per second), as a table or as a single JSON array. With -o it also writes each
 * stream, either to that one path or into a folder as one <name>.sig per input. Every output path
 * is checked before any file is analysed, so a usage error writes nothing.
 */
#include "signature.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "common.hpp"
#include "input.hpp"
#include "pool.hpp"

namespace cli {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Zero-padded to 16 hex digits; the 20-byte buffer holds them and the terminator.
std::string hex64(std::uint64_t v) {
    char b[20];
    std::snprintf(b, sizeof b, "%016" PRIx64, v);
    return b;
}

}  // namespace

int cmd_signature(const SignatureOptions &o) {
    std::error_code ec;
    // Several files, or -o naming an existing folder: one stream per file inside it.
    const bool to_dir = !o.out.empty() && (o.files.size() > 1 || fs::is_directory(o.out, ec));
    // Only reached for several files with -o not an existing folder, since one file with a folder
    // -o already passed is_directory.
    if (to_dir && !fs::is_directory(o.out, ec)) {
        std::fprintf(stderr, "nolk-audio: -o must be a folder when several files are given\n");
        return kUsage;
    }
    // Streams are named after their files: two inputs of one name would overwrite each other.
    if (to_dir) {
        // Maps each file name to the first input that gave it, so the message can name both
        // clashing inputs.
        std::map<std::string, std::string> seen;
        for (const std::string &f : o.files) {
            const auto [it, fresh] = seen.emplace(fs::path(f).filename().string(), f);
            if (!fresh) {
                std::fprintf(stderr, "nolk-audio: %s and %s would both be written to %s.sig\n", it->second.c_str(), f.c_str(),
                             (fs::path(o.out) / it->first).c_str());
                return kUsage;
            }
        }
    }
    // Where each file's stream goes; none may be one of the inputs.
    const auto out_of = [&](const std::string &path) {
        return to_dir ? (fs::path(o.out) / (fs::path(path).filename().string() + ".sig")).string() : o.out;
    };
    if (!o.out.empty())
        for (const std::string &path : o.files)
            if (std::string e = output_is_input(out_of(path), o.files); !e.empty()) return print_error(out_of(path), e), kUsage;
    // A failing file sets kFailed but the loop goes on with the rest.
    int rc = kOk;
    Json j = Json::array();
    if (!o.json) std::printf("%-40s %8s %8s %16s %9s\n", "file", "frames", "peaks", "band mask", "peaks/s");
    for (const std::string &path : o.files) {
        auto a = analyse_file(path, jobs_or_cores(o.jobs));
        if (!a.ok()) {
            print_error(path, a.error);
            if (o.json) j.push_back({{"file", path}, {"error", a.error}});
            rc = kFailed;
            continue;
        }
        print_warning(path, join_warnings(a.value.warning, rate_warning(a.value.source)));
        const SignatureInfo s = signature_info(a.value.signature);
        // Counts frames + 1 frame spans, e.g. 100 frames give 101 × 2048 / 44100 ≈ 4.69 s; zero
        // frames give 0 s, and the rate then stays 0 rather than dividing by zero.
        const double seconds = s.frames ? (s.frames + 1) * kSecondsPerFrame : 0.0;
        const double rate = seconds > 0 ? s.peaks / seconds : 0.0;
        if (!o.out.empty()) {
            const std::string out = out_of(path);
            // A failed write still prints the file's row, since the analysis itself succeeded.
            if (std::string e = write_file(out, a.value.signature); !e.empty()) {
                print_error(out, e);
                rc = kFailed;
            }
        }
        if (o.json) {
            j.push_back({{"file", path}, {"frames", s.frames}, {"peaks", s.peaks}, {"band_mask", hex64(s.band_mask)},
                         {"peaks_per_second", rate}});
        } else {
            std::printf("%-40s %8u %8u %16s %9.1f\n", path.c_str(), s.frames, s.peaks, hex64(s.band_mask).c_str(), rate);
        }
    }
    if (o.json) std::puts(j.dump().c_str());
    // Output that could not be flushed turns even a clean run into kFailed.
    return flush_stdout() ? rc : kFailed;
}

}  // namespace cli
