// nolk-audio: fingerprint and identify audio files with the nolk_audio library.
#include <malloc.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "nolk_audio_engine.h"

#include "catalogue_cmd.hpp"
#include "shards.hpp"
#include "common.hpp"
#include "decode.hpp"
#include "demo.hpp"
#include "match.hpp"
#include "monitor.hpp"
#include "serve.hpp"
#include "signature.hpp"
#include "speed.hpp"
#include "voices.hpp"

using namespace cli;

namespace {

// Whole decimal numbers only ("010" is ten, "-1" and "0x10" are refused), within [lo, hi].
CLI::Validator decimal(std::uint64_t lo, std::uint64_t hi) {
    return CLI::Validator(
        [lo, hi](std::string &s) -> std::string {
            std::uint64_t v = 0;
            // Unsigned base-10 parsing takes no sign and no 0x prefix: "-1" fails, and "0x10"
            // stops after the 0, which the end check refuses. A value past 2^64-1 reports out of
            // range.
            const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
            if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || v < lo || v > hi)
                return "'" + s + "' is not a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
            // The option receives the normalized text, so "010" is passed on as "10".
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
            // Fixed notation takes no exponent, so "1e3" stops at the e and is refused by the end
            // check.
            const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
            // The negated comparison also refuses NaN, for which both comparisons are false.
            if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || !(v >= lo && v <= hi)) {
                char b[64];
                std::snprintf(b, sizeof b, " is not a number from %g to %g", lo, hi);
                return "'" + s + "'" + b;
            }
            // Unlike decimal, the text is left as it was typed.
            return "";
        },
        "P");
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
            // A lone "-" is not taken for an option. The first word is kept in case none looks
            // like an option, so "a b" reads "unexpected argument a" and "a --x" reads "unknown
            // option --x".
            if (option.empty() && arg.size() > 1 && arg[0] == '-') option = arg;
        }
        why = option.empty() ? "unexpected argument " + first : "unknown option " + option;
    } else if (dynamic_cast<const CLI::ArgumentMismatch *>(&e) && why.find("required") != std::string::npos) {
        // The message's text before its first colon is taken as the option's name.
        why = "option " + why.substr(0, why.find(':')) + " needs a value";
    }
    std::string name;
    // Walks up from the failing command, prepending each name and stopping below the root. A
    // failure in add under catalogue gives "catalogue add"; a failure at the root gives an empty
    // name.
    for (const CLI::App *a = sub; a && a->get_parent(); a = a->get_parent()) name = a->get_name() + (name.empty() ? "" : " " + name);
    // For example "nolk-audio catalogue add: ..." followed by "run 'nolk-audio help catalogue add'
    // for usage"; with an empty name the spaces are left out.
    std::fprintf(stderr, "nolk-audio%s%s: %s\nrun 'nolk-audio help%s%s' for usage\n", name.empty() ? "" : " ", name.c_str(),
                 why.c_str(), name.empty() ? "" : " ", name.c_str());
    return kUsage;
}

// The options of every command, and the commands, as the parser fills them.
struct Commands {
    DecodeOptions dec;
    SignatureOptions sig;
    VoicesOptions voi;
    MatchOptions mat;
    // demo's only option is --json, so one flag stands for its options.
    bool demo_json = false;
    CatalogueOptions cat;
    DuplicatesOptions dup;
    ServeOptions srv;
    MonitorOptions mon;
    // The words after help, one per level of command.
    std::vector<std::string> help_topic;
    // run() tells which command was named by these pointers' parsed(). They point into app, which
    // owns its subcommands, so they are valid only while app lives.
    CLI::App *decode = nullptr, *signature = nullptr, *voices = nullptr, *match = nullptr, *demo = nullptr;
    CLI::App *add = nullptr, *list = nullptr, *remove = nullptr, *info = nullptr, *verify = nullptr, *duplicates = nullptr;
    CLI::App *serve = nullptr, *monitor = nullptr, *help = nullptr;
};

// The commands on single files: decode, signature, voices, match, demo.
void add_file_commands(CLI::App &app, Commands &c) {
    // Each command's App is stored in c so run() can later ask whether it was parsed.
    auto *decode = c.decode = app.add_subcommand("decode", "header fields of a WAV file (WAV only); --raw writes its samples");
    decode->footer("decode reads WAV files only (RIFF/WAVE, any rate and encoding). The other formats the tool reads\n"
                   "(FLAC, Ogg, MP3, M4A/AAC, ...) are read by signature, match, catalogue add and monitor.");
    decode->add_option("FILE", c.dec.file, "a WAV file")->required();
    decode->add_option("--raw", c.dec.raw, "write the file's samples at its own rate as 32-bit little-endian PCM, full scale 2^31");
    decode->add_flag("--json", c.dec.json, "machine-readable output");

    auto *signature = c.signature = app.add_subcommand("signature", "frame count, peaks, band mask; -o writes the stream");
    signature->add_option("FILE", c.sig.files, "audio files (not 44.1 kHz WAV: read with libsndfile, resampled)")->required();
    signature->add_option("-o", c.sig.out, "write the signature stream (into a folder: FILE.sig each)");
    signature->add_option("--jobs", c.sig.jobs, "analyse each file on N threads (default: one per core)")->transform(decimal(1, 256));
    signature->add_flag("--json", c.sig.json, "machine-readable output");

    auto *voices = c.voices = app.add_subcommand("voices", "the synthetic test signal as a 44.1 kHz WAV file");
    // Any 64-bit seed is accepted; --seconds goes up to three hours (10800).
    voices->add_option("--seed", c.voi.seed, "seed of the signal")->required()->transform(decimal(0, UINT64_MAX));
    voices->add_option("--seconds", c.voi.seconds, "length in seconds")->required()->transform(decimal(0, 3 * 3600));
    voices->add_option("-o", c.voi.out, "the WAV file to write")->required();
    voices->add_flag("--json", c.voi.json, "machine-readable output");

    auto *match = c.match = app.add_subcommand("match", "rank the references (files, folders, catalogues) for each query");
    // With extra arguments refused, each --ref takes exactly one value and the words after it go
    // to QUERY; repeat --ref for more references.
    match->add_option("--ref", c.mat.refs, "a reference file or folder (searched recursively); may be repeated")->allow_extra_args(false);
    match->add_option("--catalogue", c.mat.catalogues, "a catalogue made by 'catalogue add'; may be repeated")->allow_extra_args(false);
    match->add_option("QUERY", c.mat.queries, "audio files to identify")->required();
    // 0 is allowed here and shows every reference; capture_default_str puts the default of 5 in
    // the help.
    match->add_option("--top", c.mat.top, "show the N best references (0 shows all)")->capture_default_str()->transform(decimal(0, UINT32_MAX));
    // Left unset, mat.jobs stays 0, which means one per core. When given it must be 1 to 256, so 0
    // cannot be typed.
    match->add_option("--jobs", c.mat.jobs, "spread the references over N indexes on N threads (default: one per core)")
        ->transform(decimal(1, 256));
    match->add_option("--speed-tolerance", c.mat.speed_tolerance,
                      "also find queries played up to P percent fast or slow (tries a few speeds; 0: as given only)")
        ->capture_default_str()
        ->transform(real(0, kMaxSpeedTolerance));
    auto *exhaustive = match->add_flag("--exhaustive", c.mat.exhaustive,
                                       "vote every reference in full, not only the candidates the search finds (below)");
    // Giving both --search and --exhaustive is a parse error, which is reported through
    // usage_error.
    match->add_flag("--search", c.mat.search, "search through the candidate index however few the queries (below)")->excludes(exhaustive);
    match->add_flag("--json", c.mat.json, "machine-readable output");
    // The thresholds in this text come from the library and from kSearchQueries when the command
    // line is built, so the help shows the values in use.
    match->footer(
        "References with equal votes are ranked by their place in the reference list: catalogues' references first\n"
        "(each catalogue in id order, the order they were added: one removed and added again comes after the rest),\n"
        "then files in the order given (a folder's files sorted by path). So ties can come out in another order\n"
        "under --catalogue than under --ref over the same files; everything else is the same.\n"
        "From " + std::to_string(nolk_audio_search_from()) + " references with bins and " + std::to_string(kSearchQueries) +
        " queries, a query votes only the candidates the search finds by\n"
        "the peaks' bins, and every reference stored without bins (by an older nolk-audio); the query's line (and its\n"
        "JSON \"search\") then says how many were voted, and no shard is made smaller than that. Fewer queries are\n"
        "answered sooner by voting every reference than by laying out the search's index first (--search lays it out\n"
        "all the same); --exhaustive votes every reference, as below that size.");

    auto *demo = c.demo = app.add_subcommand("demo", "identify excerpts in a synthetic catalogue");
    demo->add_flag("--json", c.demo_json, "machine-readable output");

}

// catalogue and its subcommands.
void add_catalogue_commands(CLI::App &app, Commands &c) {
    auto *catalogue = app.add_subcommand("catalogue", "keep reference signatures in a SQLite file");
    // A bare "catalogue" without one of its subcommands is a parse error.
    catalogue->require_subcommand(1);
    auto *add = c.add = catalogue->add_subcommand("add", "analyse new or changed files into the catalogue (created when missing)");
    // CAT and PATH bind to c.cat, which list, remove, info and verify share; only one subcommand
    // runs, so they do not clash.
    add->add_option("CAT", c.cat.file, "the catalogue file")->required();
    add->add_option("PATH", c.cat.paths, "audio files or folders (searched recursively)")->required();
    add->add_option("--jobs", c.cat.jobs, "analyse on N threads (default: one per core)")->transform(decimal(1, 256));
    add->footer(
        "A file is known by its path on disk, made absolute with its links resolved: a file already in the catalogue\n"
        "keeps the name it was first added under, whatever spelling of its path is given later (relative, absolute,\n"
        "from another folder), and is unchanged unless its bytes changed. A file at a new path with the bytes of a\n"
        "reference whose file is gone is counted as moved and takes the name given now.\n"
        "Every reference is stored with the bins of its peaks, which the search's candidate index needs. A reference\n"
        "stored without them (by an older nolk-audio; 'catalogue info' counts them) gets them when its file is given\n"
        "again: the file is read, and when it gives the stored signature its bins are stored beside it.");
    // 0 to 86400 seconds, so at most a day; the default of 10 comes from CatalogueOptions.
    add->add_option("--wait", c.cat.wait, "seconds to wait while another process writes (default 10)")->transform(decimal(0, 86400));
    auto *list = c.list = catalogue->add_subcommand("list", "the references in a catalogue");
    list->add_option("CAT", c.cat.file, "the catalogue file")->required();
    auto *remove = c.remove = catalogue->add_subcommand("remove", "remove references by name");
    remove->add_option("CAT", c.cat.file, "the catalogue file")->required();
    // Names fill the same paths vector that add fills with files.
    remove->add_option("NAME", c.cat.paths, "names as 'catalogue list' shows them")->required();
    remove->add_option("--wait", c.cat.wait, "seconds to wait while another process writes (default 10)")->transform(decimal(0, 86400));
    auto *info = c.info = catalogue->add_subcommand("info", "references (and those without bins), hours of audio, peaks, size on disk, settings");
    info->add_option("CAT", c.cat.file, "the catalogue file")->required();
    auto *verify = c.verify = catalogue->add_subcommand("verify", "check every stored signature stream (and its bins)");
    verify->add_option("CAT", c.cat.file, "the catalogue file")->required();
    verify->add_option("--reanalyse", c.cat.reanalyse, "analyse N stored files still on disk again and compare")->transform(decimal(0, UINT32_MAX));
    // The five subcommands share the one json flag in c.cat; duplicates has its own below.
    for (CLI::App *sub : {add, list, remove, info, verify}) sub->add_flag("--json", c.cat.json, "machine-readable output");
    auto *duplicates = c.duplicates = catalogue->add_subcommand("duplicates", "every pair of references that share audio, and where");
    duplicates->add_option("CAT", c.dup.file, "the catalogue file (only read)")->required();
    // check() validates CLI11's own parse into the double without rewriting the text, unlike the
    // decimal and real transforms.
    duplicates->add_option("--min-seconds", c.dup.min_seconds, "report pairs sharing at least S seconds (default 10)")
        ->check(CLI::Range(1.0, 86400.0));
    duplicates->add_option("--speed-tolerance", c.dup.speed_tolerance, "also find copies played up to P percent fast or slow (0 to 10)")
        ->check(CLI::Range(0.0, 10.0));
    duplicates->add_option("--jobs", c.dup.jobs, "search on N threads (default: one per core)")->transform(decimal(1, 256));
    duplicates->add_flag("--exhaustive", c.dup.exhaustive,
                         "match each reference against every other in full, not only the candidates the search finds");
    duplicates->add_flag("--json", c.dup.json, "machine-readable output");
    duplicates->footer("From " + std::to_string(nolk_audio_search_from()) +
                       " references with bins each reference is matched only against the candidates the search\n"
                       "finds by the peaks' bins (and every reference stored without bins, by an older nolk-audio; 'catalogue add'\n"
                       "of their files fills the bins in). --exhaustive matches every pair, as below that size.");

}

// The long-running commands: serve and monitor.
void add_service_commands(CLI::App &app, Commands &c) {
    auto *serve = c.serve = app.add_subcommand("serve", "identify and manage a catalogue's references over HTTP (JSON under /v1)");
    serve->add_option("--catalogue", c.srv.catalogue, "the catalogue file (created when missing)")->required();
    serve->add_option("--listen", c.srv.listen, "HOST:PORT to listen on; port 0 picks a free one")->capture_default_str();
    // 1 to 1024 threads; --connections below allows 1 to 65536, and the body limit 1 to 4096 MiB.
    serve->add_option("--threads", c.srv.threads, "decode, analyse and match N requests at once (default: one per core)")->transform(decimal(1, 1024));
    serve->add_option("--connections", c.srv.connections, "serve N connections at once; more wait (default: 64, or 4 per thread)")
        ->transform(decimal(1, 65536));
    serve->add_option("--max-body-mb", c.srv.max_body_mb, "refuse bodies over M MiB with 413")->capture_default_str()->transform(decimal(1, 4096));
    serve->add_option("--max-query-seconds", c.srv.max_query_seconds, "refuse queries over S seconds with 413")
        ->capture_default_str()
        ->transform(decimal(1, 3 * 3600));
    serve->add_option("--timeout", c.srv.timeout_seconds, "seconds a request's headers and body may take to arrive; the write timeout")
        ->capture_default_str()
        ->transform(decimal(1, 3600));
    serve->add_option("--grace", c.srv.grace_seconds, "seconds requests in flight may run after SIGTERM/SIGINT")
        ->capture_default_str()
        ->transform(decimal(0, 3600));
    serve->add_option("--token-file", c.srv.token_file, "PUT and DELETE need 'Authorization: Bearer <the file's first line>'");
    serve->add_flag("--exhaustive", c.srv.exhaustive,
                    "identify and timeline requests vote every reference in full, not only the search's candidates (an identify request's ?exhaustive= decides for it)");

    auto *monitor = c.monitor = app.add_subcommand("monitor", "a timeline of the catalogue's recordings in a long input or a live stream");
    monitor->add_option("--catalogue", c.mon.catalogue, "the catalogue made by 'catalogue add'")->required();
    monitor->add_option("INPUT", c.mon.input, "an audio file of any length, or - for standard input (WAV, or raw PCM with --raw-channels)")
        ->required();
    // Window 1 to 600 s and hop 0.1 to 600 s; hop against window is checked in run(), because each
    // check here sees only one option.
    monitor->add_option("--window", c.mon.window, "seconds of audio matched at a time")->capture_default_str()->check(CLI::Range(1.0, 600.0));
    monitor->add_option("--hop", c.mon.hop, "seconds from one window to the next")->capture_default_str()->check(CLI::Range(0.1, 600.0));
    monitor->add_option("--min-gap", c.mon.min_gap, "report unknown stretches of at least S seconds")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 86400.0));
    // 1 to 65535 channels.
    monitor->add_option("--raw-channels", c.mon.raw_channels, "the input is raw 32-bit little-endian PCM at 44100 Hz with N channels")
        ->transform(decimal(1, 65535));
    monitor->add_flag("--json", c.mon.json, "one JSON object per segment, then a summary");
    monitor->add_flag("--exhaustive", c.mon.exhaustive,
                      "every window votes every reference in full (otherwise the windows are searched through the candidate index "
                      "of a catalogue large enough for it, as match does)");

}

// The command line parsed; the exit status when it asks for nothing more (help, the version, a
// usage error).
std::optional<int> parse(CLI::App &app, int argc, char **argv) {
    // An unknown command keeps its long-standing message.
    const auto is_command = [&](const char *name) {
        // A filter that is always true lists every subcommand. The call without a filter lists
        // only the parsed ones, and nothing has been parsed yet.
        for (const CLI::App *s : app.get_subcommands([](const CLI::App *) { return true; }))
            if (s->get_name() == name) return true;
        return false;
    };
    // Only a first word that is not an option and names no command gets this message, followed by
    // a blank line and the full help on stderr. "--version", "--help" and real commands go on to
    // the parser.
    if (argc >= 2 && argv[1][0] != '-' && !is_command(argv[1])) {
        std::fprintf(stderr, "nolk-audio: unknown command '%s'\n\n%s", argv[1], app.help().c_str());
        return kUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        // Help, help-all and version output is printed by CLI11, and app.exit returns its status.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        // With no arguments at all, the full help goes to stderr with status 2 instead of a
        // one-line error.
        if (argc < 2) return std::fputs(app.help().c_str(), stderr), kUsage;
        // The deepest command that was named.
        const CLI::App *sub = &app;
        // Descends while some child of the current command was parsed, for example from the root
        // to catalogue to add.
        for (bool deeper = true; deeper;) {
            deeper = false;
            for (const CLI::App *s : sub->get_subcommands())
                if (s->parsed()) sub = s, deeper = true;
        }
        return usage_error(sub, e);
    }

    // nullopt tells main to go on and run the command.
    return std::nullopt;
}

// `help [COMMAND [SUBCOMMAND]]`.
int show_help(const CLI::App &app, const std::vector<std::string> &topics) {
    // Each topic word is looked up among all subcommands of the previous level (the always-true
    // filter includes unparsed ones), so "help catalogue add" reaches add. An unknown word stops
    // with status 2.
    const CLI::App *topic = &app;
    for (const std::string &t : topics) {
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
    // Help asked for through the help command goes to stdout with status 0.
    std::fputs(text.c_str(), stdout);
    return kOk;
}

// The command that was named, run.
int run(const Commands &c) {
    // The checks are tried in this order, and the first parsed command runs.
    if (c.decode->parsed()) return cmd_decode(c.dec);
    if (c.signature->parsed()) return cmd_signature(c.sig);
    if (c.voices->parsed()) return cmd_voices(c.voi);
    if (c.match->parsed()) {
        // Neither option is required on its own, so the need for at least one of them is checked
        // here.
        if (c.mat.refs.empty() && c.mat.catalogues.empty()) {
            std::fprintf(stderr, "nolk-audio match: give references with --ref or --catalogue\nrun 'nolk-audio help match' for usage\n");
            return kUsage;
        }
        return cmd_match(c.mat);
    }
    // A failed demo is status 1; a successful one still needs stdout to take everything.
    if (c.demo->parsed()) return run_demo(c.demo_json) ? (flush_stdout() ? kOk : kFailed) : kFailed;
    if (c.serve->parsed()) return cmd_serve(c.srv);
    if (c.monitor->parsed()) {
        // The parser checks --hop and --window one at a time, so their relation is checked here:
        // hop 5 with window 10 runs, hop 20 with window 10 is refused.
        if (c.mon.hop > c.mon.window) {
            std::fprintf(stderr, "nolk-audio monitor: --hop must not be longer than --window\nrun 'nolk-audio help monitor' for usage\n");
            return kUsage;
        }
        return cmd_monitor(c.mon);
    }
    if (c.add->parsed()) return cmd_catalogue_add(c.cat);
    if (c.list->parsed()) return cmd_catalogue_list(c.cat);
    if (c.remove->parsed()) return cmd_catalogue_remove(c.cat);
    if (c.info->parsed()) return cmd_catalogue_info(c.cat);
    if (c.verify->parsed()) return cmd_catalogue_verify(c.cat);
    if (c.duplicates->parsed()) return cmd_catalogue_duplicates(c.dup);
    // Reached only when none of the commands above was parsed.
    return kUsage;
}

}  // namespace

int main(int argc, char **argv) {
    // A long file is analysed in chunks, each call taking and freeing the same working memory:
    // keep it, rather than give it back to the system and fault it in again for the next chunk.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    // With these settings, allocations under 32 MiB come from the heap rather than from their own
    // mappings, and the top of the heap is returned only when more than 64 MiB of it is free.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    CLI::App app{"nolk-audio: fingerprint audio files and identify excerpts among references.", "nolk-audio"};
    // --version prints "nolk-audio " followed by the library's version.
    app.set_version_flag("--version", std::string("nolk-audio ") + NOLK_AUDIO_VERSION);
    app.footer(kFooter);
    // A command is required; with none the parse fails, and parse() answers that with the full
    // help.
    app.require_subcommand(1);
    app.set_help_all_flag("--help-all", "every command's options");

    Commands c;
    add_file_commands(app, c);
    add_catalogue_commands(app, c);
    add_service_commands(app, c);
    // help is an ordinary subcommand whose COMMAND words are collected into help_topic.
    c.help = app.add_subcommand("help", "describe a command: help COMMAND [SUBCOMMAND]");
    c.help->add_option("COMMAND", c.help_topic);

    // parse returns a status for help, version and usage errors, and the program ends with it
    // here.
    if (const std::optional<int> status = parse(app, argc, argv)) return *status;
    // help is handled before run(), which has no branch for it.
    if (c.help->parsed()) return show_help(app, c.help_topic);
    return run(c);
}
