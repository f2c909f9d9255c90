// nolk-audio: fingerprint and identify audio files with the nolk_audio library.
#include <malloc.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio.hpp"
#include "common.hpp"
#include "demo.hpp"
#include "monitor.hpp"
#include "serve.hpp"
#include "speed.hpp"

namespace fs = std::filesystem;
using namespace cli;
using Json = nlohmann::ordered_json;

namespace cli {

bool flush_stdout() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "nolk-audio: standard output: %s\n", std::strerror(errno ? errno : EIO));
        return false;
    }
    return true;
}

void Progress::draw(std::size_t done) const {
    if (!shown) return;
    const int width = 30, filled = total ? static_cast<int>(width * done / total) : width;
    const double t = since(start), rate = t > 0 ? done / t : 0;
    const double left = rate > 0 ? (total - done) / rate : 0;
    std::fprintf(stderr, "\r%s %zu/%zu [%.*s%*s] %.1f/s, %.0f s left ", what.c_str(), done, total, filled,
                 "##############################", width - filled, "", rate, left);
    std::fflush(stderr);
}
void Progress::finish(std::size_t done) const {
    if (!shown) return;
    draw(done);
    std::fputs("\n", stderr);
}
Progress progress_for(const std::string &what, std::size_t total, bool json) {
    Progress p;
    p.what = what, p.total = total, p.shown = isatty(STDERR_FILENO) && !json;
    return p;
}

// Files and folders (searched recursively, hidden files left out) as a list of files. With
// `once`, each file appears once however often it is named (twice, inside two folders given,
// through a link), as the path the user gave for it first.
namespace {

// Names in a music folder that are not audio, passed over without a word.
bool quietly_skipped(const fs::path &p) {
    static const std::set<std::string> kNotAudio = {
        ".jpg", ".jpeg", ".png", ".gif", ".bmp", ".webp", ".tif", ".tiff", ".ico", ".svg", ".m3u", ".m3u8", ".pls",
        ".xspf", ".cue", ".log", ".txt", ".nfo", ".md", ".pdf", ".html", ".htm", ".xml", ".json", ".ini", ".url",
        ".sfv", ".md5", ".ffp", ".lrc", ".accurip", ".db", ".sig", ".sqlite", ".zip", ".par2"};
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return kNotAudio.count(ext) > 0;
}

// Whether a file's first bytes are those of an audio format the tool reads.
bool looks_like_audio(const fs::path &p) {
    unsigned char b[12] = {};
    std::FILE *f = std::fopen(p.c_str(), "rb");
    if (!f) return true;  // unreadable: taken, so that its reading names the reason
    const std::size_t n = std::fread(b, 1, sizeof b, f);
    std::fclose(f);
    const auto is = [&](std::size_t at, const char *id) { return n >= at + std::strlen(id) && std::memcmp(b + at, id, std::strlen(id)) == 0; };
    return is(0, "RIFF") || is(0, "RF64") || is(0, "fLaC") || is(0, "OggS") || is(0, "ID3") || is(0, "FORM") ||
           is(0, "caff") || is(0, ".snd") || is(0, "wvpk") || is(0, "MAC ") || is(0, "MThd") || is(4, "ftyp") ||
           is(0, "\x30\x26\xb2\x75") /* ASF */ || (n >= 2 && b[0] == 0xff && (b[1] & 0xe0) == 0xe0) /* MPEG, ADTS */;
}

// Every file under dir, hidden names left out; directories that cannot be read are named.
void walk(const fs::path &dir, std::vector<std::string> &found, Problems &problems) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return void(problems.emplace_back(dir.string(), "cannot read folder: " + ec.message()));
    std::vector<fs::path> subdirs;
    for (; it != end; it.increment(ec)) {
        if (ec) return void(problems.emplace_back(dir.string(), "cannot read folder: " + ec.message()));
        const fs::path &p = it->path();
        if (p.filename().string()[0] == '.') continue;
        std::error_code e;
        if (it->is_directory(e) && !it->is_symlink(e)) subdirs.push_back(p);
        else if (it->is_regular_file(e) && !quietly_skipped(p) && looks_like_audio(p)) found.push_back(p.string());
    }
    std::sort(subdirs.begin(), subdirs.end());
    for (const fs::path &d : subdirs) walk(d, found, problems);
}

}  // namespace

std::vector<std::string> expand(const std::vector<std::string> &paths, Problems &problems, bool once) {
    std::vector<std::string> out;
    std::set<std::string> seen;  // canonical paths
    const auto take = [&](const std::string &file) {
        std::error_code ec;
        const fs::path canonical = fs::weakly_canonical(fs::absolute(file, ec), ec);
        if (!once || seen.insert(ec ? file : canonical.string()).second) out.push_back(file);
    };
    for (const std::string &p : paths) {
        std::error_code ec;
        if (fs::is_directory(p, ec)) {
            std::vector<std::string> found;
            walk(p, found, problems);
            std::sort(found.begin(), found.end());
            for (const std::string &f : found) take(f);
        } else if (fs::exists(p, ec)) {
            take(p);  // named on its own: read whatever it is
        } else {
            problems.emplace_back(p, "no such file or folder");
        }
    }
    return out;
}

}  // namespace cli

namespace {

std::string hex64(std::uint64_t v) {
    char b[20];
    std::snprintf(b, sizeof b, "%016" PRIx64, v);
    return b;
}

// Whole decimal numbers only ("010" is ten, "-1" and "0x10" are refused), within [lo, hi].
CLI::Validator decimal(std::uint64_t lo, std::uint64_t hi) {
    return CLI::Validator(
        [lo, hi](std::string &s) -> std::string {
            std::uint64_t v = 0;
            const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
            if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || v < lo || v > hi)
                return "'" + s + "' is not a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
            s = std::to_string(v);
            return "";
        },
        "N");
}

// A decimal number within [lo, hi] ("3", "2.5"; not "-1", "nan", "0x3" or "3%").
CLI::Validator real(double lo, double hi) {
    return CLI::Validator(
        [lo, hi](std::string &s) -> std::string {
            double v = 0;
            const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
            if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || !(v >= lo && v <= hi)) {
                char b[64];
                std::snprintf(b, sizeof b, " is not a number from %g to %g", lo, hi);
                return "'" + s + "'" + b;
            }
            return "";
        },
        "P");
}

// ---- decode ---------------------------------------------------------------------------

struct DecodeOptions {
    std::string file, raw;
    bool json = false;
};

int cmd_decode(const DecodeOptions &o) {
    if (!o.raw.empty())
        if (std::string e = output_is_input(o.raw, {o.file}); !e.empty()) return print_error(o.raw, e), kUsage;
    auto file = read_file(o.file);
    if (!file.ok()) return print_error(o.file, file.error), kFailed;
    if (!looks_like_wav(file.value.bytes()))
        return print_error(o.file, "not a RIFF/WAVE file (decode reads WAV files only; signature, match and catalogue read every format)"),
               kFailed;
    auto native = decode_native(file.value.bytes());
    if (!native.ok()) return print_error(o.file, native.error), kFailed;
    const Source &s = native.value.source;
    const std::size_t samples = native.value.pcm.size() / NOLK_AUDIO_SAMPLE_SIZE;
    if (!o.raw.empty())
        if (std::string e = write_file(o.raw, native.value.pcm); !e.empty()) return print_error(o.raw, e), kFailed;
    if (o.json) {
        const Json j = {{"file", o.file},       {"sample_rate", s.sample_rate}, {"channels", s.channels},
                        {"bits_per_sample", s.bits}, {"frames", s.frames},   {"samples", samples},
                        {"seconds", s.seconds()}};
        std::puts(j.dump().c_str());
    } else {
        std::printf("%s\n  sample rate      %u Hz\n  channels         %u\n  bits per sample  %u\n"
                    "  frames           %" PRIu64 "\n  samples          %zu\n  duration         %.3f s\n",
                    o.file.c_str(), s.sample_rate, s.channels, s.bits, s.frames, samples, s.seconds());
    }
    return flush_stdout() ? kOk : kFailed;
}

// ---- signature ------------------------------------------------------------------------

struct SignatureOptions {
    std::vector<std::string> files;
    std::string out;
    unsigned jobs = 0;
    bool json = false;
};

int cmd_signature(const SignatureOptions &o) {
    std::error_code ec;
    // Several files, or -o naming an existing folder: one stream per file inside it.
    const bool to_dir = !o.out.empty() && (o.files.size() > 1 || fs::is_directory(o.out, ec));
    if (to_dir && !fs::is_directory(o.out, ec)) {
        std::fprintf(stderr, "nolk-audio: -o must be a folder when several files are given\n");
        return kUsage;
    }
    // Streams are named after their files: two inputs of one name would overwrite each other.
    if (to_dir) {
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
    int rc = kOk;
    Json j = Json::array();
    if (!o.json) std::printf("%-40s %8s %8s %16s %9s\n", "file", "frames", "peaks", "band mask", "peaks/s");
    for (const std::string &path : o.files) {
        auto a = analyse_file(path, o.jobs ? o.jobs : std::max(1u, std::thread::hardware_concurrency()));
        if (!a.ok()) {
            print_error(path, a.error);
            if (o.json) j.push_back({{"file", path}, {"error", a.error}});
            rc = kFailed;
            continue;
        }
        print_warning(path, join_warnings(a.value.warning, rate_warning(a.value.source)));
        const SignatureInfo s = signature_info(a.value.signature);
        const double seconds = s.frames ? (s.frames + 1) * kSecondsPerFrame : 0.0;
        const double rate = seconds > 0 ? s.peaks / seconds : 0.0;
        if (!o.out.empty()) {
            const std::string out = out_of(path);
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
    return flush_stdout() ? rc : kFailed;
}

// ---- voices ---------------------------------------------------------------------------

struct VoicesOptions {
    std::uint64_t seed = 0, seconds = 0;
    std::string out;
    bool json = false;
};

// A 44.1 kHz 32-bit PCM WAV file around little-endian samples.
std::vector<std::uint8_t> wav_of(std::span<const std::uint8_t> pcm, std::uint16_t channels) {
    std::vector<std::uint8_t> w(NOLK_AUDIO_WAV_HEADER_SIZE);
    nolk_audio_wav_header(w.data(), channels, static_cast<std::uint32_t>(pcm.size()));
    w.insert(w.end(), pcm.begin(), pcm.end());
    return w;
}

int cmd_voices(const VoicesOptions &o) {
    std::int32_t status;
    const Output pcm = take(&status, [&](auto p, auto n) { return nolk_audio_voices_pcm(o.seed, o.seconds * NOLK_AUDIO_SAMPLE_RATE, p, n); });
    if (status != NOLK_AUDIO_OK) return print_error("voices", "status " + std::to_string(status)), kFailed;
    if (std::string e = write_file(o.out, wav_of(pcm.bytes(), 1)); !e.empty()) return print_error(o.out, e), kFailed;
    if (o.json) {
        std::puts(Json{{"file", o.out}, {"seed", o.seed}, {"seconds", o.seconds}}.dump().c_str());
    } else {
        std::printf("wrote %s: %" PRIu64 " s of voices, seed %" PRIu64 "\n", o.out.c_str(), o.seconds, o.seed);
    }
    return flush_stdout() ? kOk : kFailed;
}

// ---- the command line -----------------------------------------------------------------

const char *const kFooter =
    "exit status: 0 success, 1 a file or query failed, 2 usage error.\n"
    "'nolk-audio help COMMAND' describes a command.";

// A parse error as one line naming the command, then where to look.
int usage_error(const CLI::App *sub, const CLI::ParseError &e) {
    std::string why = e.what();
    if (dynamic_cast<const CLI::ExtrasError *>(&e)) {
        // "The following argument was not expected: --x" -> "unknown option --x"
        std::istringstream args(why.substr(why.rfind(": ") + 2));
        std::string first, arg, option;
        while (args >> arg) {
            if (first.empty()) first = arg;
            if (option.empty() && arg.size() > 1 && arg[0] == '-') option = arg;
        }
        why = option.empty() ? "unexpected argument " + first : "unknown option " + option;
    } else if (dynamic_cast<const CLI::ArgumentMismatch *>(&e) && why.find("required") != std::string::npos) {
        why = "option " + why.substr(0, why.find(':')) + " needs a value";
    }
    std::string name;
    for (const CLI::App *a = sub; a && a->get_parent(); a = a->get_parent()) name = a->get_name() + (name.empty() ? "" : " " + name);
    std::fprintf(stderr, "nolk-audio%s%s: %s\nrun 'nolk-audio help%s%s' for usage\n", name.empty() ? "" : " ", name.c_str(),
                 why.c_str(), name.empty() ? "" : " ", name.c_str());
    return kUsage;
}

}  // namespace

int main(int argc, char **argv) {
    // A long file is analysed in chunks, each call taking and freeing the same working memory:
    // keep it, rather than give it back to the system and fault it in again for the next chunk.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    CLI::App app{"nolk-audio: fingerprint audio files and identify excerpts among references.", "nolk-audio"};
    app.set_version_flag("--version", std::string("nolk-audio ") + NOLK_AUDIO_VERSION);
    app.footer(kFooter);
    app.require_subcommand(1);
    app.set_help_all_flag("--help-all", "every command's options");

    DecodeOptions dec;
    auto *decode = app.add_subcommand("decode", "header fields of a WAV file (WAV only); --raw writes its samples");
    decode->footer("decode reads WAV files only (RIFF/WAVE, any rate and encoding). The other formats the tool reads\n"
                   "(FLAC, Ogg, MP3, M4A/AAC, ...) are read by signature, match, catalogue add and monitor.");
    decode->add_option("FILE", dec.file, "a WAV file")->required();
    decode->add_option("--raw", dec.raw, "write the file's samples at its own rate as 32-bit little-endian PCM, full scale 2^31");
    decode->add_flag("--json", dec.json, "machine-readable output");

    SignatureOptions sig;
    auto *signature = app.add_subcommand("signature", "frame count, peaks, band mask; -o writes the stream");
    signature->add_option("FILE", sig.files, "audio files (not 44.1 kHz WAV: read with libsndfile, resampled)")->required();
    signature->add_option("-o", sig.out, "write the signature stream (into a folder: FILE.sig each)");
    signature->add_option("--jobs", sig.jobs, "analyse each file on N threads (default: one per core)")->transform(decimal(1, 256));
    signature->add_flag("--json", sig.json, "machine-readable output");

    VoicesOptions voi;
    auto *voices = app.add_subcommand("voices", "the synthetic test signal as a 44.1 kHz WAV file");
    voices->add_option("--seed", voi.seed, "seed of the signal")->required()->transform(decimal(0, UINT64_MAX));
    voices->add_option("--seconds", voi.seconds, "length in seconds")->required()->transform(decimal(0, 3 * 3600));
    voices->add_option("-o", voi.out, "the WAV file to write")->required();
    voices->add_flag("--json", voi.json, "machine-readable output");

    MatchOptions mat;
    auto *match = app.add_subcommand("match", "rank the references (files, folders, catalogues) for each query");
    match->add_option("--ref", mat.refs, "a reference file or folder (searched recursively); may be repeated")->allow_extra_args(false);
    match->add_option("--catalogue", mat.catalogues, "a catalogue made by 'catalogue add'; may be repeated")->allow_extra_args(false);
    match->add_option("QUERY", mat.queries, "audio files to identify")->required();
    match->add_option("--top", mat.top, "show the N best references (0 shows all)")->capture_default_str()->transform(decimal(0, UINT32_MAX));
    match->add_option("--jobs", mat.jobs, "spread the references over N indexes on N threads (default: one per core)")
        ->transform(decimal(1, 256));
    match->add_option("--speed-tolerance", mat.speed_tolerance,
                      "also find queries played up to P percent fast or slow (tries a few speeds; 0: as given only)")
        ->capture_default_str()
        ->transform(real(0, kMaxSpeedTolerance));
    match->add_flag("--json", mat.json, "machine-readable output");
    match->footer(
        "References with equal votes are ranked by their place in the reference list: catalogues' references first\n"
        "(each catalogue in id order, the order they were added: one removed and added again comes after the rest),\n"
        "then files in the order given (a folder's files sorted by path). So ties can come out in another order\n"
        "under --catalogue than under --ref over the same files; everything else is the same.");

    bool demo_json = false;
    auto *demo = app.add_subcommand("demo", "identify excerpts in a synthetic catalogue");
    demo->add_flag("--json", demo_json, "machine-readable output");

    CatalogueOptions cat;
    auto *catalogue = app.add_subcommand("catalogue", "keep reference signatures in a SQLite file");
    catalogue->require_subcommand(1);
    auto *add = catalogue->add_subcommand("add", "analyse new or changed files into the catalogue (created when missing)");
    add->add_option("CAT", cat.file, "the catalogue file")->required();
    add->add_option("PATH", cat.paths, "audio files or folders (searched recursively)")->required();
    add->add_option("--jobs", cat.jobs, "analyse on N threads (default: one per core)")->transform(decimal(1, 256));
    add->footer(
        "A file is known by its path on disk, made absolute with its links resolved: a file already in the catalogue\n"
        "keeps the name it was first added under, whatever spelling of its path is given later (relative, absolute,\n"
        "from another folder), and is unchanged unless its bytes changed. A file at a new path with the bytes of a\n"
        "reference whose file is gone is counted as moved and takes the name given now.");
    add->add_option("--wait", cat.wait, "seconds to wait while another process writes (default 10)")->transform(decimal(0, 86400));
    auto *list = catalogue->add_subcommand("list", "the references in a catalogue");
    list->add_option("CAT", cat.file, "the catalogue file")->required();
    auto *remove = catalogue->add_subcommand("remove", "remove references by name");
    remove->add_option("CAT", cat.file, "the catalogue file")->required();
    remove->add_option("NAME", cat.paths, "names as 'catalogue list' shows them")->required();
    remove->add_option("--wait", cat.wait, "seconds to wait while another process writes (default 10)")->transform(decimal(0, 86400));
    auto *info = catalogue->add_subcommand("info", "references, hours of audio, peaks, size on disk, settings");
    info->add_option("CAT", cat.file, "the catalogue file")->required();
    auto *verify = catalogue->add_subcommand("verify", "check every stored signature stream");
    verify->add_option("CAT", cat.file, "the catalogue file")->required();
    verify->add_option("--reanalyse", cat.reanalyse, "analyse N stored files still on disk again and compare")->transform(decimal(0, UINT32_MAX));
    for (CLI::App *c : {add, list, remove, info, verify}) c->add_flag("--json", cat.json, "machine-readable output");
    DuplicatesOptions dup;
    auto *duplicates = catalogue->add_subcommand("duplicates", "every pair of references that share audio, and where");
    duplicates->add_option("CAT", dup.file, "the catalogue file (only read)")->required();
    duplicates->add_option("--min-seconds", dup.min_seconds, "report pairs sharing at least S seconds (default 10)")
        ->check(CLI::Range(1.0, 86400.0));
    duplicates->add_option("--speed-tolerance", dup.speed_tolerance, "also find copies played up to P percent fast or slow (0 to 10)")
        ->check(CLI::Range(0.0, 10.0));
    duplicates->add_option("--jobs", dup.jobs, "search on N threads (default: one per core)")->transform(decimal(1, 256));
    duplicates->add_flag("--json", dup.json, "machine-readable output");

    ServeOptions srv;
    auto *serve = app.add_subcommand("serve", "identify and manage a catalogue's references over HTTP (JSON under /v1)");
    serve->add_option("--catalogue", srv.catalogue, "the catalogue file (created when missing)")->required();
    serve->add_option("--listen", srv.listen, "HOST:PORT to listen on; port 0 picks a free one")->capture_default_str();
    serve->add_option("--threads", srv.threads, "answer N requests at once (default: one per core)")->transform(decimal(1, 1024));
    serve->add_option("--max-body-mb", srv.max_body_mb, "refuse bodies over M MiB with 413")->capture_default_str()->transform(decimal(1, 4096));
    serve->add_option("--max-query-seconds", srv.max_query_seconds, "refuse queries over S seconds with 413")
        ->capture_default_str()
        ->transform(decimal(1, 3 * 3600));
    serve->add_option("--timeout", srv.timeout_seconds, "read and write timeout of a connection, in seconds")
        ->capture_default_str()
        ->transform(decimal(1, 3600));
    serve->add_option("--grace", srv.grace_seconds, "seconds requests in flight may run after SIGTERM/SIGINT")
        ->capture_default_str()
        ->transform(decimal(0, 3600));
    serve->add_option("--token-file", srv.token_file, "PUT and DELETE need 'Authorization: Bearer <the file's first line>'");

    MonitorOptions mon;
    auto *monitor = app.add_subcommand("monitor", "a timeline of the catalogue's recordings in a long input or a live stream");
    monitor->add_option("--catalogue", mon.catalogue, "the catalogue made by 'catalogue add'")->required();
    monitor->add_option("INPUT", mon.input, "an audio file of any length, or - for standard input (WAV, or raw PCM with --raw-channels)")
        ->required();
    monitor->add_option("--window", mon.window, "seconds of audio matched at a time")->capture_default_str()->check(CLI::Range(1.0, 600.0));
    monitor->add_option("--hop", mon.hop, "seconds from one window to the next")->capture_default_str()->check(CLI::Range(0.1, 600.0));
    monitor->add_option("--min-gap", mon.min_gap, "report unknown stretches of at least S seconds")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 86400.0));
    monitor->add_option("--raw-channels", mon.raw_channels, "the input is raw 32-bit little-endian PCM at 44100 Hz with N channels")
        ->transform(decimal(1, 65535));
    monitor->add_flag("--json", mon.json, "one JSON object per segment, then a summary");

    std::vector<std::string> help_topic;
    auto *help = app.add_subcommand("help", "describe a command: help COMMAND [SUBCOMMAND]");
    help->add_option("COMMAND", help_topic);

    // An unknown command keeps its long-standing message.
    const auto is_command = [&](const char *name) {
        for (const CLI::App *s : app.get_subcommands([](const CLI::App *) { return true; }))
            if (s->get_name() == name) return true;
        return false;
    };
    if (argc >= 2 && argv[1][0] != '-' && !is_command(argv[1])) {
        std::fprintf(stderr, "nolk-audio: unknown command '%s'\n\n%s", argv[1], app.help().c_str());
        return kUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        if (argc < 2) return std::fputs(app.help().c_str(), stderr), kUsage;
        // The deepest command that was named.
        const CLI::App *sub = &app;
        for (bool deeper = true; deeper;) {
            deeper = false;
            for (const CLI::App *s : sub->get_subcommands())
                if (s->parsed()) sub = s, deeper = true;
        }
        return usage_error(sub, e);
    }

    if (help->parsed()) {
        const CLI::App *topic = &app;
        for (const std::string &t : help_topic) {
            const CLI::App *next = nullptr;
            for (const CLI::App *s : topic->get_subcommands([](const CLI::App *) { return true; }))
                if (s->get_name() == t) next = s;
            if (!next) {
                std::fprintf(stderr, "nolk-audio: unknown command '%s'\n", t.c_str());
                return kUsage;
            }
            topic = next;
        }
        // The whole tool's help, as --help gives it (its help() would describe the command
        // `help` itself, the one that was parsed).
        const std::string text = topic == &app ? app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal) : topic->help();
        std::fputs(text.c_str(), stdout);
        return kOk;
    }
    if (decode->parsed()) return cmd_decode(dec);
    if (signature->parsed()) return cmd_signature(sig);
    if (voices->parsed()) return cmd_voices(voi);
    if (match->parsed()) {
        if (mat.refs.empty() && mat.catalogues.empty()) {
            std::fprintf(stderr, "nolk-audio match: give references with --ref or --catalogue\nrun 'nolk-audio help match' for usage\n");
            return kUsage;
        }
        return cmd_match(mat);
    }
    if (demo->parsed()) return run_demo(demo_json) ? (flush_stdout() ? kOk : kFailed) : kFailed;
    if (serve->parsed()) return cmd_serve(srv);
    if (monitor->parsed()) {
        if (mon.hop > mon.window) {
            std::fprintf(stderr, "nolk-audio monitor: --hop must not be longer than --window\nrun 'nolk-audio help monitor' for usage\n");
            return kUsage;
        }
        return cmd_monitor(mon);
    }
    if (add->parsed()) return cmd_catalogue_add(cat);
    if (list->parsed()) return cmd_catalogue_list(cat);
    if (remove->parsed()) return cmd_catalogue_remove(cat);
    if (info->parsed()) return cmd_catalogue_info(cat);
    if (verify->parsed()) return cmd_catalogue_verify(cat);
    if (duplicates->parsed()) return cmd_catalogue_duplicates(dup);
    return kUsage;
}
