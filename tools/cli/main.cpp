// nolk-audio: fingerprint and identify audio files with the nolk_audio library.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "audio.hpp"
#include "demo.hpp"
#include "json.hpp"
#include "verdict.hpp"

namespace fs = std::filesystem;
using namespace cli;

namespace {

constexpr int kOk = 0, kFailed = 1, kUsage = 2;

const char *const kUsageText =
    "usage: nolk-audio <command> [options]\n"
    "\n"
    "commands:\n"
    "  decode FILE [--raw OUT]            header fields of a WAV file; --raw writes its samples\n"
    "  signature FILE... [-o OUT]         frame count, peaks, band mask; -o writes the stream\n"
    "  voices --seed S --seconds T -o OUT.wav\n"
    "                                     the synthetic test signal as a 44.1 kHz WAV file\n"
    "  match --ref PATH... QUERY...       rank the references (files or folders) for each query\n"
    "  demo                               identify excerpts in a synthetic catalogue\n"
    "\n"
    "every command takes --json (machine-readable output) and --help.\n"
    "exit status: 0 success, 1 a file or query failed, 2 usage error.\n";

const std::map<std::string, const char *> kCommandHelp = {
    {"decode",
     "usage: nolk-audio decode FILE [--raw OUT] [--json]\n"
     "Prints the sample rate, channels, bit depth, frames and samples of a WAV file.\n"
     "  --raw OUT   write the decoded samples as 32-bit little-endian PCM\n"},
    {"signature",
     "usage: nolk-audio signature FILE... [-o OUT] [--json]\n"
     "Prints each file's analysis frames, peaks, band mask and peaks per second. Files that are\n"
     "not 44.1 kHz WAV are read with libsndfile and resampled to 44100 Hz.\n"
     "  -o OUT   write the signature stream (a folder when several files are given)\n"},
    {"voices",
     "usage: nolk-audio voices --seed S --seconds T -o OUT.wav [--json]\n"
     "Writes the deterministic synthetic signal of seed S as a 44.1 kHz mono 32-bit WAV file.\n"},
    {"match",
     "usage: nolk-audio match --ref PATH [--ref PATH...] QUERY... [--top N] [--jobs N] [--json]\n"
     "Indexes every reference (folders are searched recursively), matches each query and prints\n"
     "the ranked references with their offset, votes, a confidence and a verdict.\n"
     "  --ref PATH  a reference file or folder; may be given several times\n"
     "  --top N     show the N best references (default 5; 0 shows all)\n"
     "  --jobs N    spread the references over N indexes on N threads (default 1)\n"},
    {"demo",
     "usage: nolk-audio demo [--json]\n"
     "Synthesises a catalogue, cuts excerpts at known offsets, adds noise, and identifies them.\n"},
};

struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::vector<std::string>> options;
    bool json = false, help = false;
    std::string error;

    bool has(const std::string &k) const { return options.count(k) > 0; }
    std::string get(const std::string &k, const std::string &fallback = "") const {
        auto it = options.find(k);
        return it == options.end() ? fallback : it->second.back();
    }
};

// Options that take a value; everything else that starts with '-' is a flag.
Args parse(int argc, char **argv, int first) {
    static const char *valued[] = {"--raw", "-o", "--seed", "--seconds", "--ref", "--top", "--jobs"};
    Args a;
    for (int i = first; i < argc; ++i) {
        const std::string s = argv[i];
        if (s == "--json") {
            a.json = true;
        } else if (s == "--help" || s == "-h") {
            a.help = true;
        } else if (std::find(std::begin(valued), std::end(valued), s) != std::end(valued)) {
            if (i + 1 >= argc) return a.error = "option " + s + " needs a value", a;
            a.options[s].push_back(argv[++i]);
        } else if (s.size() > 1 && s[0] == '-') {
            return a.error = "unknown option " + s, a;
        } else {
            a.positional.push_back(s);
        }
    }
    return a;
}

bool parse_number(const std::string &s, std::uint64_t &out) {
    if (s.empty()) return false;
    char *end = nullptr;
    errno = 0;
    out = std::strtoull(s.c_str(), &end, 0);
    return errno == 0 && *end == '\0' && s[0] != '-';
}

void print_error(const std::string &file, const std::string &why) {
    std::fprintf(stderr, "nolk-audio: %s: %s\n", file.c_str(), why.c_str());
}

double since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::string hex64(std::uint64_t v) {
    char b[20];
    std::snprintf(b, sizeof b, "%016" PRIx64, v);
    return b;
}

// ---- decode ---------------------------------------------------------------------------

int cmd_decode(const Args &a) {
    if (a.positional.size() != 1) return std::fputs(kCommandHelp.at("decode"), stderr), kUsage;
    const std::string &path = a.positional[0];
    auto file = read_file(path);
    if (!file.ok()) return print_error(path, file.error), kFailed;
    if (!looks_like_wav(file.value.bytes())) return print_error(path, "not a RIFF/WAVE file"), kFailed;
    auto pcm = load_pcm(path);
    if (!pcm.ok()) return print_error(path, pcm.error), kFailed;
    const Pcm &p = pcm.value;
    const std::size_t samples = p.bytes.size() / 4, frames = p.channels ? samples / p.channels : 0;
    if (a.has("--raw"))
        if (std::string e = write_file(a.get("--raw"), p.bytes); !e.empty()) return print_error(a.get("--raw"), e), kFailed;
    if (a.json) {
        Json j;
        j.begin_object().field("file", path).field("sample_rate", p.source_rate).field("channels", p.channels);
        j.field("bits_per_sample", p.bits).field("frames", frames).field("samples", samples);
        j.field("seconds", p.seconds()).end_object();
        std::puts(j.str().c_str());
    } else {
        std::printf("%s\n  sample rate      %u Hz\n  channels         %u\n  bits per sample  %u\n"
                    "  frames           %zu\n  samples          %zu\n  duration         %.3f s\n",
                    path.c_str(), p.source_rate, p.channels, p.bits, frames, samples, p.seconds());
    }
    return kOk;
}

// ---- signature ------------------------------------------------------------------------

int cmd_signature(const Args &a) {
    if (a.positional.empty()) return std::fputs(kCommandHelp.at("signature"), stderr), kUsage;
    const bool to_dir = a.has("-o") && a.positional.size() > 1;
    if (to_dir && !fs::is_directory(a.get("-o"))) {
        std::fprintf(stderr, "nolk-audio: -o must be a folder when several files are given\n");
        return kUsage;
    }
    int rc = kOk;
    Json j;
    j.begin_array();
    if (!a.json) std::printf("%-40s %8s %8s %16s %9s\n", "file", "frames", "peaks", "band mask", "peaks/s");
    for (const std::string &path : a.positional) {
        auto sig = signature_of_file(path);
        if (!sig.ok()) {
            print_error(path, sig.error);
            rc = kFailed;
            continue;
        }
        const SignatureInfo s = signature_info(sig.value);
        const double seconds = s.frames ? (s.frames + 1) * kSecondsPerFrame : 0.0;
        const double rate = seconds > 0 ? s.peaks / seconds : 0.0;
        if (a.has("-o")) {
            const std::string out = to_dir ? (fs::path(a.get("-o")) / (fs::path(path).filename().string() + ".sig")).string()
                                           : a.get("-o");
            if (std::string e = write_file(out, sig.value.bytes()); !e.empty()) {
                print_error(out, e);
                rc = kFailed;
            }
        }
        if (a.json) {
            j.begin_object().field("file", path).field("frames", s.frames).field("peaks", s.peaks);
            j.field("band_mask", hex64(s.band_mask)).field("peaks_per_second", rate).end_object();
        } else {
            std::printf("%-40s %8u %8u %16s %9.1f\n", path.c_str(), s.frames, s.peaks, hex64(s.band_mask).c_str(), rate);
        }
    }
    if (a.json) std::puts(j.end_array().str().c_str());
    return rc;
}

// ---- voices ---------------------------------------------------------------------------

// A 44.1 kHz 32-bit PCM WAV file around little-endian samples.
std::vector<std::uint8_t> wav_of(std::span<const std::uint8_t> pcm, std::uint16_t channels) {
    std::vector<std::uint8_t> w(NOLK_AUDIO_WAV_HEADER_SIZE);
    nolk_audio_wav_header(w.data(), channels, static_cast<std::uint32_t>(pcm.size()));
    w.insert(w.end(), pcm.begin(), pcm.end());
    return w;
}

int cmd_voices(const Args &a) {
    std::uint64_t seed = 0, seconds = 0;
    if (!a.positional.empty() || !a.has("-o") || !parse_number(a.get("--seed"), seed) ||
        !parse_number(a.get("--seconds"), seconds) || seconds > 3 * 3600)
        return std::fputs(kCommandHelp.at("voices"), stderr), kUsage;
    std::int32_t status;
    const Output pcm = take(&status, [&](auto p, auto n) { return nolk_audio_voices_pcm(seed, seconds * NOLK_AUDIO_SAMPLE_RATE, p, n); });
    if (status != NOLK_AUDIO_OK) return print_error("voices", "status " + std::to_string(status)), kFailed;
    const std::string out = a.get("-o");
    if (std::string e = write_file(out, wav_of(pcm.bytes(), 1)); !e.empty()) return print_error(out, e), kFailed;
    if (a.json) {
        Json j;
        std::puts(j.begin_object().field("file", out).field("seed", seed).field("seconds", seconds).end_object().str().c_str());
    } else {
        std::printf("wrote %s: %" PRIu64 " s of voices, seed %" PRIu64 "\n", out.c_str(), seconds, seed);
    }
    return kOk;
}

// ---- match ----------------------------------------------------------------------------

// The references of one index, with the global position of each id it gave out.
struct Shard {
    NolkAudioIndex *index = nolk_audio_index_new();
    std::vector<std::size_t> global;
    ~Shard() { nolk_audio_index_free(index); }
};

struct Ranked {
    std::size_t ref;  // position in the reference list
    MatchRecord m;
};

std::vector<std::string> expand(const std::vector<std::string> &paths, std::vector<std::string> &missing) {
    std::vector<std::string> out;
    for (const std::string &p : paths) {
        std::error_code ec;
        if (fs::is_directory(p, ec)) {
            std::vector<std::string> found;
            for (auto it = fs::recursive_directory_iterator(p, fs::directory_options::skip_permission_denied, ec);
                 !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
                if (it->is_regular_file(ec) && it->path().filename().string()[0] != '.') found.push_back(it->path().string());
            std::sort(found.begin(), found.end());
            out.insert(out.end(), found.begin(), found.end());
        } else if (fs::exists(p, ec)) {
            out.push_back(p);
        } else {
            missing.push_back(p);
        }
    }
    return out;
}

void progress(std::size_t done, std::size_t total) {
    const int width = 30, filled = total ? static_cast<int>(width * done / total) : width;
    std::fprintf(stderr, "\rindexing %zu/%zu [%.*s%*s]", done, total, filled, "##############################",
                 width - filled, "");
    if (done == total) std::fputs("\n", stderr);
    std::fflush(stderr);
}

int cmd_match(const Args &a) {
    std::uint64_t top = 5, jobs = 1;
    if (a.positional.empty() || !a.has("--ref") || (a.has("--top") && !parse_number(a.get("--top"), top)) ||
        (a.has("--jobs") && (!parse_number(a.get("--jobs"), jobs) || jobs == 0 || jobs > 256)))
        return std::fputs(kCommandHelp.at("match"), stderr), kUsage;
    int rc = kOk;
    std::vector<std::string> missing;
    const std::vector<std::string> refs = expand(a.options.at("--ref"), missing);
    for (const auto &m : missing) print_error(m, "no such file or folder"), rc = kFailed;

    // Reference i goes to shard i % jobs; each shard indexes its references on its own thread.
    const auto start = std::chrono::steady_clock::now();
    std::vector<Shard> shards(jobs);
    std::vector<std::string> ref_errors(refs.size());
    std::atomic<std::size_t> done{0};
    {
        std::vector<std::thread> threads;
        for (std::size_t k = 0; k < jobs; ++k)
            threads.emplace_back([&, k] {
                for (std::size_t i = k; i < refs.size(); i += jobs) {
                    auto pcm = load_pcm(refs[i]);
                    if (!pcm.ok()) {
                        ref_errors[i] = pcm.error;
                    } else {
                        const auto &b = pcm.value.bytes;
                        const std::int32_t s = nolk_audio_index_add(shards[k].index, input(b), b.size(), pcm.value.channels);
                        if (s == NOLK_AUDIO_OK)
                            shards[k].global.push_back(i);
                        else
                            ref_errors[i] = "the library refused the audio (status " + std::to_string(s) + ")";
                    }
                    ++done;
                }
            });
        const bool tty = isatty(STDERR_FILENO) && !a.json;
        while (tty && done < refs.size()) {
            progress(done, refs.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (auto &t : threads) t.join();
        if (tty) progress(done, refs.size());
    }
    std::size_t indexed = 0;
    for (std::size_t i = 0; i < refs.size(); ++i)
        if (!ref_errors[i].empty()) print_error(refs[i], ref_errors[i]), rc = kFailed;
    for (const auto &s : shards) indexed += s.global.size();
    const double index_seconds = since(start);
    if (!a.json) std::printf("indexed %zu of %zu references in %.2f s\n", indexed, refs.size(), index_seconds);

    Json j;
    j.begin_object().field("references", indexed).field("index_seconds", index_seconds).key("queries").begin_array();
    for (const std::string &qpath : a.positional) {
        auto pcm = load_pcm(qpath);
        if (!pcm.ok()) {
            print_error(qpath, pcm.error), rc = kFailed;
            continue;
        }
        const auto qstart = std::chrono::steady_clock::now();
        std::vector<MatchResult> results(jobs);
        std::vector<std::int32_t> status(jobs);
        std::vector<std::thread> threads;
        for (std::size_t k = 0; k < jobs; ++k)
            threads.emplace_back([&, k] {
                const auto &b = pcm.value.bytes;
                Output m = take(&status[k], [&](auto p, auto n) {
                    return nolk_audio_match(shards[k].index, input(b), b.size(), pcm.value.channels, p, n);
                });
                if (status[k] == NOLK_AUDIO_OK) results[k] = match_result(m);
            });
        for (auto &t : threads) t.join();
        if (status[0] != NOLK_AUDIO_OK) {
            print_error(qpath, "the library refused the audio (status " + std::to_string(status[0]) + ")"), rc = kFailed;
            continue;
        }
        // Merge the shards: votes descending, then reference order; ids become list positions.
        std::vector<Ranked> ranked;
        MatchResult merged{results[0].query_frames, results[0].query_peaks, {}};
        for (std::size_t k = 0; k < jobs; ++k)
            for (const MatchRecord &m : results[k].matches) ranked.push_back({shards[k].global[m.id], m});
        std::sort(ranked.begin(), ranked.end(), [](const Ranked &x, const Ranked &y) {
            return x.m.votes != y.m.votes ? x.m.votes > y.m.votes : x.ref < y.ref;
        });
        for (const Ranked &r : ranked) merged.matches.push_back(r.m);
        const double conf = confidence(merged), match_seconds = since(qstart);
        const bool found = identified(merged);
        const std::size_t shown = top == 0 ? ranked.size() : std::min<std::size_t>(top, ranked.size());
        if (a.json) {
            j.begin_object().field("query", qpath).field("frames", merged.query_frames).field("peaks", merged.query_peaks);
            j.field("verdict", found ? "identified" : "no match").field("confidence", conf).field("match_seconds", match_seconds);
            j.key("matches").begin_array();
            for (std::size_t r = 0; r < shown; ++r) {
                const auto &x = ranked[r];
                j.begin_object().field("rank", r + 1).field("reference", refs[x.ref]).field("offset_frames", x.m.offset);
                j.field("offset_seconds", x.m.offset * kSecondsPerFrame).field("votes", x.m.votes);
                j.field("total_votes", x.m.total_votes).end_object();
            }
            j.end_array().end_object();
        } else {
            std::printf("\n%s: %s", qpath.c_str(), found ? "identified" : "no match");
            if (found) std::printf(" as %s, %.2f s in", refs[ranked[0].ref].c_str(), -ranked[0].m.offset * kSecondsPerFrame);
            std::printf(" (confidence %.2f; %u frames, %u peaks; %.1f ms)\n", conf, merged.query_frames, merged.query_peaks,
                        match_seconds * 1e3);
            if (shown) std::printf("  %4s  %-40s %8s %9s %7s %7s\n", "rank", "reference", "offset", "seconds", "votes", "total");
            for (std::size_t r = 0; r < shown; ++r) {
                const auto &x = ranked[r];
                std::printf("  %4zu  %-40s %8" PRId64 " %9.2f %7u %7u\n", r + 1, refs[x.ref].c_str(), x.m.offset,
                            x.m.offset * kSecondsPerFrame, x.m.votes, x.m.total_votes);
            }
        }
    }
    if (a.json) std::puts(j.end_array().end_object().str().c_str());
    return rc;
}

int cmd_demo(const Args &a) {
    if (!a.positional.empty()) return std::fputs(kCommandHelp.at("demo"), stderr), kUsage;
    return run_demo(a.json) ? kOk : kFailed;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return std::fputs(kUsageText, stderr), kUsage;
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") return std::fputs(kUsageText, stdout), kOk;
    static const std::map<std::string, std::function<int(const Args &)>> commands = {
        {"decode", cmd_decode}, {"signature", cmd_signature}, {"voices", cmd_voices},
        {"match", cmd_match},   {"demo", cmd_demo},
    };
    const auto it = commands.find(command);
    if (it == commands.end()) {
        std::fprintf(stderr, "nolk-audio: unknown command '%s'\n\n%s", command.c_str(), kUsageText);
        return kUsage;
    }
    const Args args = parse(argc, argv, 2);
    if (args.help) return std::fputs(kCommandHelp.at(command), stdout), kOk;
    if (!args.error.empty()) {
        std::fprintf(stderr, "nolk-audio %s: %s\n\n%s", command.c_str(), args.error.c_str(), kCommandHelp.at(command));
        return kUsage;
    }
    return it->second(args);
}
