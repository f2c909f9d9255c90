// The nolk-audio tool run as a process on generated files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string kTool = NOLK_TOOL;

struct Ran {
    int status;
    std::string out, err;
};

// The tool with args; `as` goes before it (setpriv ... to run it as another user).
Ran run(const std::string &args, const std::string &as = "") {
    static const fs::path errfile = fs::temp_directory_path() / ("nolk-cli-err-" + std::to_string(getpid()));
    const std::string cmd = as + kTool + " " + args + " 2>" + errfile.string();
    FILE *p = popen(cmd.c_str(), "r");
    Ran r{-1, {}, {}};
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::ifstream e(errfile);
    r.err.assign(std::istreambuf_iterator<char>(e), {});
    return r;
}

void sh(const std::string &cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// Standard output of a shell command (sqlite3 on a catalogue, ...).
std::string capture(const std::string &cmd) {
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}
std::string sql(const std::string &db, const std::string &query) { return capture("sqlite3 " + db + " \"" + query + "\""); }

// A 16-bit mono WAV file of white noise at the given rate.
void write_noise(const std::filesystem::path &path, unsigned seed, std::uint32_t rate, std::size_t frames) {
    std::vector<std::int16_t> s(frames);
    std::mt19937 g(seed);
    std::uniform_int_distribution<int> d(-12000, 12000);
    for (auto &x : s) x = static_cast<std::int16_t>(d(g));
    const auto put32 = [](std::ofstream &o, std::uint32_t v) { o.write(reinterpret_cast<const char *>(&v), 4); };
    const auto put16 = [](std::ofstream &o, std::uint16_t v) { o.write(reinterpret_cast<const char *>(&v), 2); };
    std::ofstream o(path, std::ios::binary);
    const std::uint32_t data = static_cast<std::uint32_t>(2 * frames);
    o.write("RIFF", 4), put32(o, 36 + data), o.write("WAVEfmt ", 8), put32(o, 16), put16(o, 1), put16(o, 1);
    put32(o, rate), put32(o, rate * 2), put16(o, 2), put16(o, 16), o.write("data", 4), put32(o, data);
    o.write(reinterpret_cast<const char *>(s.data()), static_cast<std::streamsize>(data));
}

// The match output without its timing fields, which differ from run to run.
json untimed(json j) {
    j.erase("index_seconds");
    for (auto &q : j["queries"]) q.erase("match_seconds");
    return j;
}

// References ref1..ref5 (20 s of voices each) and a broken file in refs/; queries cut from them.
class Cli : public testing::Test {
protected:
    static inline fs::path dir;
    static void SetUpTestSuite() {
        dir = fs::temp_directory_path() / ("nolk-cli-" + std::to_string(getpid()));
        fs::create_directories(dir / "refs" / "more");
        for (int i = 1; i <= 5; ++i) {
            const fs::path out = dir / "refs" / (i == 5 ? "more" : "") / ("ref" + std::to_string(i) + ".wav");
            ASSERT_EQ(run("voices --seed " + std::to_string(i) + " --seconds 20 -o " + out.string()).status, 0);
        }
        // An extensible header without its extension: neither decoder reads it.
        const unsigned char broken[] = {'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                                        0xfe, 0xff, 1, 0, 0x44, 0xac, 0, 0, 0x88, 0x58, 1, 0, 2, 0, 16, 0,
                                        'd', 'a', 't', 'a', 4, 0, 0, 0, 1, 2, 3, 4};
        std::ofstream(dir / "refs" / "broken.wav", std::ios::binary).write(reinterpret_cast<const char *>(broken), sizeof broken);
        const std::string r = (dir / "refs").string(), d = dir.string();
        // 100 hops (204800 samples) into ref3, 6 s long; a 24-bit FLAC of ref2 and a 48 kHz ref4.
        sh("sox " + r + "/ref3.wav " + d + "/q3.wav trim 204800s 264600s");
        sh("sox " + r + "/ref2.wav -b 24 " + d + "/q2.flac trim 102400s 264600s");
        sh("sox " + r + "/more/ref5.wav -r 48000 " + d + "/q5-48k.wav trim 4 6");
        sh("sox " + r + "/ref1.wav -b 16 " + d + "/q1.mp3 trim 3 8");
    }
    static void TearDownTestSuite() { fs::remove_all(dir); }
    static std::string p(const std::string &name) { return (dir / name).string(); }
};

TEST_F(Cli, DecodeAndSignature) {
    const Ran d = run("decode --json " + p("refs/ref1.wav"));
    ASSERT_EQ(d.status, 0) << d.err;
    const json j = json::parse(d.out);
    EXPECT_EQ(j["sample_rate"], 44100);
    EXPECT_EQ(j["channels"], 1);
    EXPECT_EQ(j["bits_per_sample"], 32);
    EXPECT_EQ(j["frames"], 20 * 44100);

    ASSERT_EQ(run("decode " + p("refs/ref1.wav") + " --raw " + p("raw.pcm")).status, 0);
    EXPECT_EQ(fs::file_size(p("raw.pcm")), 4u * 20 * 44100);

    const Ran s = run("signature --json " + p("refs/ref1.wav") + " " + p("q2.flac") + " -o " + dir.string());
    ASSERT_EQ(s.status, 0) << s.err;
    const json sj = json::parse(s.out);
    ASSERT_EQ(sj.size(), 2u);
    EXPECT_EQ(sj[0]["frames"], (20 * 44100 - 4096) / 2048 + 1);
    EXPECT_GT(sj[0]["peaks"].get<int>(), 100);
    EXPECT_EQ(fs::file_size(p("ref1.wav.sig")), 16u + 6 * sj[0]["peaks"].get<std::size_t>());
    EXPECT_NE(run("signature " + p("refs/ref1.wav")).out.find("band mask"), std::string::npos);
}

TEST_F(Cli, BrokenFileIsNamedAndTheRestMatched) {
    const Ran m = run("match --json --ref " + p("refs") + " " + p("q3.wav") + " " + p("q2.flac") + " " + p("q5-48k.wav") + " " +
                      p("q1.mp3"));
    EXPECT_EQ(m.status, 1);  // the broken reference
    EXPECT_NE(m.err.find("broken.wav: unsupported: wav audio format tag (only PCM=1 and IEEE float=3 are decoded)"),
              std::string::npos)
        << m.err;
    const json j = json::parse(m.out);
    EXPECT_EQ(j["references"], 5);
    ASSERT_EQ(j["queries"].size(), 4u);
    const char *expect[] = {"ref3.wav", "ref2.wav", "ref5.wav", "ref1.wav"};
    for (int q = 0; q < 4; ++q) {
        SCOPED_TRACE(q);
        const json &r = j["queries"][q];
        EXPECT_EQ(r["verdict"], "identified");
        EXPECT_EQ(fs::path(r["matches"][0]["reference"].get<std::string>()).filename(), expect[q]);
    }
    EXPECT_EQ(j["queries"][0]["matches"][0]["offset_frames"], -100);
    EXPECT_EQ(j["queries"][1]["matches"][0]["offset_frames"], -50);
}

TEST_F(Cli, JobsGiveTheSameRanking) {
    const std::string refs = " --ref " + p("refs/ref1.wav") + " --ref " + p("refs/ref2.wav") + " --ref " + p("refs/ref3.wav") +
                             " --ref " + p("refs/ref4.wav") + " --ref " + p("refs/more") + " --top 0 " + p("q3.wav");
    const json one = json::parse(run("match --json --jobs 1" + refs).out);
    const json three = json::parse(run("match --json --jobs 3" + refs).out);
    EXPECT_EQ(one["queries"][0]["matches"], three["queries"][0]["matches"]);
    EXPECT_EQ(one["queries"][0]["matches"].size(), 5u);
}

// The same file named twice (directly, inside a folder given too, and through a link) is one
// reference; a copy of the recording in another file is a second one, and both identify it.
TEST_F(Cli, DuplicatesAreIndexedOnceAndCopiesBothIdentify) {
    fs::create_directories(dir / "dup");
    fs::copy_file(dir / "refs" / "ref3.wav", dir / "dup" / "copy-of-ref3.wav", fs::copy_options::overwrite_existing);
    fs::remove(dir / "dup" / "link-to-ref3.wav");
    fs::create_symlink(dir / "refs" / "ref3.wav", dir / "dup" / "link-to-ref3.wav");
    const json j = json::parse(run("match --json --top 0 --ref " + p("refs/ref3.wav") + " --ref " + p("refs") + " --ref " +
                                   p("dup/link-to-ref3.wav") + " --ref " + p("dup/copy-of-ref3.wav") + " " + p("q3.wav"))
                                   .out);
    EXPECT_EQ(j["references"], 6);  // ref1-5 and the copy; broken.wav fails
    const json &q = j["queries"][0];
    EXPECT_EQ(q["verdict"], "identified");
    ASSERT_GE(q["matches"].size(), 2u);
    std::set<std::string> accepted;
    for (const json &m : q["matches"])
        if (m["accepted"]) accepted.insert(m["reference"]);
    EXPECT_EQ(accepted, (std::set<std::string>{p("refs/ref3.wav"), p("dup/copy-of-ref3.wav")}));
}

TEST_F(Cli, NotInTheCatalogueIsNoMatch) {
    ASSERT_EQ(run("voices --seed 77 --seconds 8 -o " + p("other.wav")).status, 0);
    const json j = json::parse(run("match --json --ref " + p("refs/more") + " --ref " + p("refs/ref1.wav") + " " + p("other.wav")).out);
    EXPECT_EQ(j["queries"][0]["verdict"], "no match");
}

TEST_F(Cli, ExitCodesAndHelp) {
    EXPECT_EQ(run("").status, 2);
    EXPECT_EQ(run("frobnicate").status, 2);
    EXPECT_EQ(run("match " + p("q3.wav")).status, 2);  // no --ref
    EXPECT_EQ(run("voices --seed x --seconds 1 -o " + p("v.wav")).status, 2);
    EXPECT_EQ(run("decode --bogus x").status, 2);
    EXPECT_EQ(run("--help").status, 0);
    for (const char *c : {"decode", "signature", "voices", "match", "demo"}) EXPECT_EQ(run(std::string(c) + " --help").status, 0) << c;
    const Ran missing = run("signature " + p("nope.wav") + " " + p("refs/ref1.wav"));
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("nope.wav"), std::string::npos);
    EXPECT_NE(missing.out.find("ref1.wav"), std::string::npos);  // the other file is still processed
}

TEST_F(Cli, DemoIdentifiesEverything) {
    const Ran d = run("demo --json");
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_TRUE(json::parse(d.out)["all_correct"].get<bool>());
}

// ---- speed tolerance -------------------------------------------------------------------

// The text output without the timings, which differ from run to run.
std::string untimed_text(std::string s) {
    for (const std::string key : {"references in ", "; "}) {
        for (std::size_t at = 0; (at = s.find(key, at)) != std::string::npos;) {
            std::size_t end = at + key.size();
            while (end < s.size() && (std::isdigit(static_cast<unsigned char>(s[end])) || s[end] == '.')) ++end;
            if (s.compare(end, 3, " ms") == 0 || s.compare(end, 2, " s") == 0) s.erase(at + key.size(), end - at - key.size());
            at += key.size();
        }
    }
    return s;
}

// 8 s of ref3 from 5 s in, played 3 % fast and 3 % slow with sox: a plain match misses both; with
// a tolerance of 3 % both are found at the right place, with the speed they were played at.
TEST_F(Cli, SpeedToleranceFindsQueriesPlayedFastOrSlow) {
    sh("sox " + p("refs/ref3.wav") + " " + p("q3-fast.wav") + " trim 5 8 speed 1.03");
    sh("sox " + p("refs/ref3.wav") + " " + p("q3-slow.wav") + " trim 5 8 speed 0.97");
    const std::string refs = " --ref " + p("refs/ref1.wav") + " --ref " + p("refs/ref2.wav") + " --ref " + p("refs/ref3.wav") +
                             " --ref " + p("refs/ref4.wav") + " --ref " + p("refs/more") + " ";
    const json plain = json::parse(run("match --json" + refs + p("q3-fast.wav") + " " + p("q3-slow.wav")).out);
    for (const json &q : plain["queries"]) EXPECT_EQ(q["verdict"], "no match") << q["query"];

    const Ran r = run("match --json --speed-tolerance 3 --top 0" + refs + p("q3-fast.wav") + " " + p("q3-slow.wav") + " " + p("q3.wav"));
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out);
    const double played[] = {1.03, 0.97, 1.0};
    for (int k = 0; k < 3; ++k) {
        const json &q = j["queries"][k];
        SCOPED_TRACE(q["query"].get<std::string>());
        EXPECT_EQ(q["verdict"], "identified");
        EXPECT_EQ(q["speeds_tried"], 3);
        EXPECT_NEAR(q["identified_at"].get<double>(), 4 + std::log10(3.0), 1e-12);
        ASSERT_EQ(q["matches"].size(), 5u);  // every reference once, at its best speed
        const json &m = q["matches"][0];
        EXPECT_EQ(fs::path(m["reference"].get<std::string>()).filename(), "ref3.wav");
        EXPECT_TRUE(m["accepted"].get<bool>());
        // Within half the step between factors (1 %) of the speed played, and 5 s in.
        EXPECT_NEAR(q["speed"].get<double>(), played[k], 0.0101);
        EXPECT_EQ(m["speed"], q["speed"]);
        const double at = k == 2 ? 100 : 5.0 * 44100 / 2048;
        EXPECT_NEAR(-m["offset_frames"].get<double>(), at, 2.0);
        for (std::size_t i = 1; i < q["matches"].size(); ++i) EXPECT_FALSE(q["matches"][i]["accepted"].get<bool>());
    }
    // The query at its own speed: the plain match's record, tried first, is kept.
    const json own = json::parse(run("match --json" + refs + p("q3.wav")).out)["queries"][0]["matches"][0];
    EXPECT_EQ(j["queries"][2]["speed"], 1.0);
    for (const char *key : {"reference", "offset_frames", "votes", "total_votes", "confidence"})
        EXPECT_EQ(j["queries"][2]["matches"][0][key], own[key]) << key;

    const Ran text = run("match --speed-tolerance 3" + refs + p("q3-fast.wav") + " " + p("q3-slow.wav"));
    EXPECT_NE(text.out.find("q3-fast.wav: identified as " + p("refs/ref3.wav") + ", 5.0"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("played 2.0 % fast (confidence"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("played 2.0 % slow (confidence"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("accepted at 4.48 or a local score of 4.27 over 3 speeds"), std::string::npos) << text.out;

    // Foreign audio stays foreign with the extra tries.
    ASSERT_EQ(run("voices --seed 78 --seconds 8 -o " + p("other8.wav")).status, 0);
    const json f = json::parse(run("match --json --speed-tolerance 10" + refs + p("other8.wav")).out)["queries"][0];
    EXPECT_EQ(f["verdict"], "no match");
    EXPECT_EQ(f["speeds_tried"], 11);
}

// A tolerance of 0 is the plain match, output for output; bad tolerances are usage errors that
// name the value.
TEST_F(Cli, SpeedToleranceZeroIsThePlainMatchAndBadValuesAreRefused) {
    const std::string args = " --ref " + p("refs") + " " + p("q3.wav") + " " + p("q2.flac");
    for (const std::string json_flag : {"", " --json"}) {
        const Ran plain = run("match" + json_flag + args), zero = run("match --speed-tolerance 0" + json_flag + args);
        EXPECT_EQ(plain.status, zero.status);
        EXPECT_EQ(plain.err, zero.err);
        if (json_flag.empty())
            EXPECT_EQ(untimed_text(plain.out), untimed_text(zero.out));
        else
            EXPECT_EQ(untimed(json::parse(plain.out)), untimed(json::parse(zero.out)));
    }
    EXPECT_EQ(json::parse(run("match --json --speed-tolerance 0.0" + args).out)["queries"][0].count("speed"), 0u);
    for (const std::string bad : {"-1", "10.5", "abc", "3%", "nan", "inf", "1e1", "0x3", "''"}) {
        SCOPED_TRACE(bad);
        const Ran r = run("match --speed-tolerance " + bad + args);
        EXPECT_EQ(r.status, 2);
        const std::string shown = bad == "''" ? "" : bad;
        EXPECT_NE(r.err.find("--speed-tolerance: '" + shown + "' is not a number from 0 to 10"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
    EXPECT_EQ(run("match --speed-tolerance 10 --ref " + p("refs/ref3.wav") + " " + p("q3.wav")).status, 0);
}

// ---- catalogues -----------------------------------------------------------------------

TEST_F(Cli, CatalogueAddListRemoveInfoVerify) {
    const std::string cat = p("life.db");
    // The broken file is named with the decoder's text; the others are added.
    const Ran first = run("catalogue add --json " + cat + " " + p("refs"));
    EXPECT_EQ(first.status, 1);
    EXPECT_NE(first.err.find("broken.wav: unsupported: wav audio format tag"), std::string::npos) << first.err;
    json j = json::parse(first.out);
    EXPECT_EQ(j["added"], 5);
    ASSERT_EQ(j["failed"].size(), 1u);
    EXPECT_NE(j["failed"][0]["file"].get<std::string>().find("broken.wav"), std::string::npos);
    EXPECT_EQ(j["references"], 5);
    EXPECT_EQ(sql(cat, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(sql(cat, "PRAGMA user_version"), "2");
    EXPECT_EQ(sql(cat, "SELECT count(*) FROM refs WHERE bins IS NULL"), "0");  // every reference with its bins

    // Again: nothing new; the same file given twice is named and added once.
    j = json::parse(run("catalogue add --json " + cat + " " + p("refs/ref1.wav") + " " + p("refs/ref2.wav") + " " + p("refs/ref1.wav")).out);
    EXPECT_EQ(j["unchanged"], 2);
    EXPECT_EQ(j["added"], 0);
    ASSERT_EQ(j["failed"].size(), 1u);
    EXPECT_NE(j["failed"][0]["error"].get<std::string>().find("given twice"), std::string::npos);

    // A changed file is analysed again under its id; a moved one keeps its signature.
    const std::string id2 = sql(cat, "SELECT id FROM refs WHERE name LIKE '%ref2.wav'");
    const std::string sig4 = sql(cat, "SELECT hex(signature) FROM refs WHERE name LIKE '%ref4.wav'");
    sh("cp " + p("refs/ref1.wav") + " " + p("refs/ref2.wav"));
    sh("mv " + p("refs/ref4.wav") + " " + p("refs/more/ref4.wav"));
    j = json::parse(run("catalogue add --json " + cat + " " + p("refs") + " --jobs 2").out);
    EXPECT_EQ(j["updated"], 1);
    EXPECT_EQ(j["moved"], 1);
    EXPECT_EQ(j["unchanged"], 3);
    EXPECT_EQ(j["references"], 5);
    EXPECT_EQ(sql(cat, "SELECT id FROM refs WHERE name LIKE '%ref2.wav'"), id2);
    EXPECT_EQ(sql(cat, "SELECT hex(signature) FROM refs WHERE name LIKE '%more/ref4.wav'"), sig4);
    EXPECT_EQ(sql(cat, "SELECT count(*) FROM refs WHERE signature = (SELECT signature FROM refs WHERE name LIKE '%ref1.wav')"), "2");

    const Ran list = run("catalogue list --json " + cat);
    ASSERT_EQ(list.status, 0) << list.err;
    const json l = json::parse(list.out);
    ASSERT_EQ(l.size(), 5u);
    EXPECT_EQ(l[0]["sample_rate"], 44100);
    EXPECT_DOUBLE_EQ(l[0]["seconds"].get<double>(), 20.0);
    EXPECT_EQ(l[0]["frames"], (20 * 44100 - 4096) / 2048 + 1);

    const json info = json::parse(run("catalogue info --json " + cat).out);
    EXPECT_EQ(info["references"], 5);
    EXPECT_NEAR(info["hours"].get<double>(), 100.0 / 3600, 1e-9);
    EXPECT_EQ(info["settings"]["resampler"], "libsoxr");
    EXPECT_GT(info["size_on_disk"].get<std::uint64_t>(), info["signature_bytes"].get<std::uint64_t>());

    const Ran verify = run("catalogue verify --json --reanalyse 5 " + cat);
    EXPECT_EQ(verify.status, 0) << verify.err;
    EXPECT_EQ(json::parse(verify.out)["valid"], 5);
    EXPECT_EQ(json::parse(verify.out)["reanalysed"], 5);

    // remove: names as list shows them; one not there is named, the other still goes.
    const std::string name3 = l[2]["name"];
    const Ran rm = run("catalogue remove " + cat + " " + name3 + " nothing-here.wav");
    EXPECT_EQ(rm.status, 1);
    EXPECT_NE(rm.err.find("nothing-here.wav: not in the catalogue"), std::string::npos) << rm.err;
    EXPECT_EQ(json::parse(run("catalogue list --json " + cat).out).size(), 4u);
    EXPECT_EQ(run("catalogue remove " + cat + " " + name3).status, 1);
    sh("cp " + p("refs/more/ref4.wav") + " " + p("refs/ref2.wav") + " && mv " + p("refs/more/ref4.wav") + " " + p("refs/ref4.wav"));
}

TEST_F(Cli, MatchCatalogueEqualsMatchRef) {
    const std::vector<std::string> refs = {p("refs/ref1.wav"), p("refs/ref2.wav"), p("refs/ref3.wav"), p("refs/ref4.wav"),
                                           p("refs/more/ref5.wav")};
    std::string files, ref_options, part_files, part_options;
    for (std::size_t i = 0; i < refs.size(); ++i) {
        files += " " + refs[i];
        ref_options += " --ref " + refs[i];
        (i < 3 ? part_files : part_options) += (i < 3 ? " " : " --ref ") + refs[i];
    }
    const std::string cat = p("same.db"), part = p("part.db");
    ASSERT_EQ(run("catalogue add " + cat + files).status, 0);
    ASSERT_EQ(run("catalogue add " + part + part_files).status, 0);
    const std::string queries = " --top 0 " + p("q3.wav") + " " + p("q2.flac") + " " + p("q5-48k.wav") + " " + p("q1.mp3");
    const Ran byref = run("match --json" + ref_options + queries);
    ASSERT_EQ(byref.status, 0) << byref.err;
    const std::string want = untimed(json::parse(byref.out)).dump();
    ASSERT_EQ(json::parse(byref.out)["queries"].size(), 4u);
    // Sharded or not, and a catalogue together with files, rank as the files alone.
    for (const std::string &args : {"--jobs 1 --catalogue " + cat, "--jobs 3 --catalogue " + cat, "--jobs 256 --catalogue " + cat,
                                    "--jobs 2 --catalogue " + part + part_options}) {
        SCOPED_TRACE(args);
        const Ran bycat = run("match --json " + args + queries);
        ASSERT_EQ(bycat.status, 0) << bycat.err;
        EXPECT_EQ(untimed(json::parse(bycat.out)).dump(), want);
    }
}

TEST_F(Cli, KilledAddLeavesCommittedReferencesAndResumes) {
    const fs::path many = dir / "many";
    fs::create_directories(many);
    constexpr int kFiles = 80;
    for (int i = 0; i < kFiles; ++i) write_noise(many / (std::to_string(1000 + i) + ".wav"), i, 44100, 44100 * 4);
    const std::string cat = p("killed.db"), pidfile = p("add.pid");
    sh(kTool + " catalogue add --jobs 1 " + cat + " " + many.string() + " >/dev/null 2>&1 & echo $! > " + pidfile);
    const std::string pid = capture("cat " + pidfile);
    // Killed once the first batch is committed (bounded: 30 s).
    std::string count = "0";
    for (int tries = 0; tries < 3000 && (count.empty() || count == "0"); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (fs::exists(cat)) count = sql(cat, "SELECT count(*) FROM refs");
    }
    // Reads go on while the add writes.
    const Ran reading = run("catalogue list --json " + cat);
    EXPECT_EQ(reading.status, 0) << reading.err;
    sh("kill -9 " + pid + " 2>/dev/null; while kill -0 " + pid + " 2>/dev/null; do sleep 0.01; done");
    EXPECT_EQ(sql(cat, "PRAGMA integrity_check"), "ok");
    const int kept = std::stoi(sql(cat, "SELECT count(*) FROM refs"));
    EXPECT_GT(kept, 0);
    EXPECT_LE(kept, kFiles);
    const json again = json::parse(run("catalogue add --json " + cat + " " + many.string()).out);
    EXPECT_EQ(again["unchanged"], kept);
    EXPECT_EQ(again["added"], kFiles - kept);
    EXPECT_EQ(sql(cat, "SELECT count(DISTINCT name) || ' ' || count(*) FROM refs"), std::to_string(kFiles) + " " + std::to_string(kFiles));
    if (kept == kFiles) std::fprintf(stderr, "note: the add had finished before it was killed\n");

    // Two adds at once: each waits for the other's batches; nothing is lost or duplicated.
    const std::string two = p("two.db");
    sh("(" + kTool + " catalogue add --jobs 1 " + two + " " + many.string() + " >" + p("a1.out") + " 2>&1; echo $? >" + p("a1.rc") + ") & " +
       "(" + kTool + " catalogue add --jobs 1 " + two + " " + many.string() + " >" + p("a2.out") + " 2>&1; echo $? >" + p("a2.rc") + ") & wait");
    EXPECT_EQ(capture("cat " + p("a1.rc")), "0") << capture("cat " + p("a1.out"));
    EXPECT_EQ(capture("cat " + p("a2.rc")), "0") << capture("cat " + p("a2.out"));
    EXPECT_EQ(sql(two, "SELECT count(DISTINCT name) || ' ' || count(DISTINCT path) || ' ' || count(*) FROM refs"),
              std::to_string(kFiles) + " " + std::to_string(kFiles) + " " + std::to_string(kFiles));
    fs::remove_all(many);
}

TEST_F(Cli, BadCataloguesAreNamedAndKeepTheirData) {
    const std::string good = p("good.db");
    ASSERT_EQ(run("catalogue add " + good + " " + p("refs/ref1.wav") + " " + p("refs/ref2.wav") + " " + p("refs/ref3.wav")).status, 0);
    const auto copy = [&](const std::string &name, const std::string &change) {
        const std::string f = p(name);
        sh("sqlite3 " + good + " \".backup " + f + "\"");
        if (!change.empty()) sh("sqlite3 " + f + " \"" + change + "\"");
        return f;
    };
    std::ofstream(p("text.db")) << "this is not a database, it is a text file of some length\n";
    struct Case {
        std::string what, file, command, error;
    };
    const Case cases[] = {
        {"not SQLite", p("text.db"), "catalogue list", "not a catalogue"},
        {"not SQLite, add", p("text.db"), "catalogue add", "not a catalogue"},
        {"missing", p("none.db"), "catalogue info", "no such catalogue"},
        {"newer schema", copy("newer.db", "PRAGMA user_version = 7"), "catalogue add", "schema version 7 is newer"},
        {"newer schema, match", p("newer.db"), "match --catalogue", "schema version 7 is newer"},
        {"other resampler, resampled references",
         copy("other.db", "UPDATE settings SET value = 'SRC_SINC_BEST_QUALITY' WHERE key = 'resampler_quality';"
                          "UPDATE refs SET sample_rate = 48000 WHERE name LIKE '%ref1.wav'"),
         "catalogue add", "resampler_quality is 'SRC_SINC_BEST_QUALITY', this tool uses 'SOXR_HQ' (1 references were resampled"},
        {"other resampler, resampled references, match", p("other.db"), "match --catalogue", "resampler_quality is"},
        {"other signature format", copy("format.db", "UPDATE settings SET value = 'x' WHERE key = 'signature_format'"),
         "match --catalogue", "signature_format is 'x'"},
        {"other SQLite file", [&] { sh("sqlite3 " + p("plain.db") + " 'CREATE TABLE t(x)'"); return p("plain.db"); }(), "catalogue add",
         "not a catalogue (a SQLite file with other tables)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = fs::exists(c.file) ? capture("md5sum < " + c.file) : "";
        const std::string args = c.command == "catalogue add" ? c.file + " " + p("refs/ref4.wav")
                                 : c.command == "match --catalogue" ? c.file + " " + p("q3.wav")
                                                                    : c.file;
        const Ran r = run(c.command + " " + args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_EQ(fs::exists(c.file) ? capture("md5sum < " + c.file) : "", before);
    }

    // Another resampler made no signature of a catalogue whose references are all at 44.1 kHz:
    // it is read as it is, and its first write records this tool's resampler.
    const std::string older = copy("older.db", "UPDATE settings SET value = 'libsamplerate' WHERE key = 'resampler';"
                                               "UPDATE settings SET value = 'SRC_SINC_MEDIUM_QUALITY' WHERE key = 'resampler_quality'");
    EXPECT_EQ(run("match --catalogue " + older + " " + p("q3.wav")).status, 0);
    EXPECT_EQ(sql(older, "SELECT value FROM settings WHERE key = 'resampler'"), "libsamplerate");
    const Ran added = run("catalogue add " + older + " " + p("refs/ref4.wav"));
    EXPECT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(sql(older, "SELECT value FROM settings WHERE key = 'resampler'"), "libsoxr");

    // A stored stream that fails validation: named and skipped, the others load.
    const std::string damaged = copy("damaged.db", "UPDATE refs SET signature = x'0000000500000001' WHERE name LIKE '%ref2.wav'");
    const Ran m = run("match --json --catalogue " + damaged + " " + p("q3.wav"));
    EXPECT_EQ(m.status, 1);
    EXPECT_NE(m.err.find("ref2.wav: stored signature fails validation"), std::string::npos) << m.err;
    const json mj = json::parse(m.out);
    EXPECT_EQ(mj["references"], 2);
    EXPECT_EQ(mj["queries"][0]["verdict"], "identified");
    ASSERT_EQ(mj["failed"].size(), 1u);
    const Ran v = run("catalogue verify " + damaged);
    EXPECT_EQ(v.status, 1);
    EXPECT_NE(v.err.find("ref2.wav: stored signature fails validation"), std::string::npos) << v.err;

    // Another process holds the write lock: --wait 0 stops at once with "catalogue is busy",
    // while reads go on.
    const std::string held = copy("held.db", "");
    sh("(echo 'BEGIN IMMEDIATE; DELETE FROM settings WHERE 0;'; sleep 3; echo 'COMMIT;') | sqlite3 " + held + " & sleep 0.5");
    const Ran busy = run("catalogue add --wait 0 " + held + " " + p("refs/ref4.wav"));
    EXPECT_EQ(busy.status, 1);
    EXPECT_NE(busy.err.find("catalogue is busy"), std::string::npos) << busy.err;
    EXPECT_EQ(run("catalogue list " + held).status, 0);
    sh("sleep 3");
    EXPECT_EQ(sql(held, "SELECT count(*) FROM refs"), "3");

    // Read-only and unreadable catalogues, as a user without rights to them.
    if (geteuid() == 0) {
        const std::string locked = copy("locked.db", "");
        sh("chmod 444 " + locked + " && chmod 777 " + dir.string());
        const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups " + kTool + " ";
        const auto run_as = [&](const std::string &args) {
            return capture(as_nobody + args + " 2>&1; echo \" rc=$?\"");
        };
        const std::string ro = run_as("catalogue add " + locked + " " + p("refs/ref4.wav"));
        EXPECT_NE(ro.find("catalogue is read-only"), std::string::npos) << ro;
        EXPECT_NE(ro.find("rc=1"), std::string::npos) << ro;
        sh("chmod 000 " + locked);
        const std::string unreadable = run_as("catalogue list " + locked);
        EXPECT_NE(unreadable.find("cannot open"), std::string::npos) << unreadable;
        EXPECT_NE(unreadable.find("rc=1"), std::string::npos) << unreadable;
        sh("chmod 644 " + locked + " && chmod 755 " + dir.string());
        EXPECT_EQ(sql(locked, "SELECT count(*) FROM refs"), "3");
    }
}

// Faults a new user met, each with the command that showed it.
// Folders hold more than audio: only audio files are taken, told by their first bytes, and cover
// art, playlists and cue sheets pass without a word; an M4A file and standard input are read
// through FFmpeg, and a file cut short is read to its end with a warning.
TEST_F(Cli, FoldersAndFormatsAsCollectionsHoldThem) {
    const fs::path lib = dir / "library";
    fs::create_directories(lib / "album");
    fs::copy_file(p("refs/ref1.wav"), lib / "album" / "01.wav");
    std::ofstream(lib / "album" / "cover.jpg") << "\xff\xd8\xff\xe0 not a picture either";
    std::ofstream(lib / "album" / "album.cue") << "FILE \"01.wav\" WAVE\n";
    std::ofstream(lib / "album" / "notes.bin") << "plain bytes of no format";
    if (std::system("command -v ffmpeg >/dev/null 2>&1") == 0)
        sh("ffmpeg -loglevel error -y -i " + p("refs/ref2.wav") + " -c:a aac " + (lib / "02.m4a").string());
    const bool have_m4a = fs::exists(lib / "02.m4a");

    const Ran add = run("catalogue add --json " + p("library.db") + " " + lib.string());
    ASSERT_EQ(add.status, 0) << add.err;
    const json a = json::parse(add.out);
    EXPECT_EQ(a["added"], have_m4a ? 2 : 1) << add.out;
    EXPECT_TRUE(a["failed"].empty()) << add.out;
    EXPECT_EQ(add.err.find("cover.jpg"), std::string::npos) << add.err;
    if (have_m4a) {
        // The M4A reference is found by a clip of its source.
        const Ran m = run("match --json --catalogue " + p("library.db") + " " + p("q2.flac"));
        ASSERT_EQ(m.status, 0) << m.err;
        EXPECT_NE(m.out.find("02.m4a"), std::string::npos) << m.out;
    }

    // Standard input gives the file's own signature.
    const Ran file = run("signature --json " + p("refs/ref3.wav"));
    const Ran piped = run("signature --json - < " + p("refs/ref3.wav"));
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(json::parse(piped.out)[0]["peaks"], json::parse(file.out)[0]["peaks"]);
    EXPECT_EQ(json::parse(piped.out)[0]["band_mask"], json::parse(file.out)[0]["band_mask"]);

    // Cut one second short of its header: read, with a warning that says so.
    sh("head -c " + std::to_string(fs::file_size(p("refs/ref3.wav")) - 4 * 44100) + " " + p("refs/ref3.wav") + " > " + p("cut.wav"));
    const Ran cut = run("signature " + p("cut.wav"));
    EXPECT_EQ(cut.status, 0) << cut.err;
    EXPECT_NE(cut.err.find("warning: truncated"), std::string::npos) << cut.err;
}

TEST_F(Cli, FaultsANewUserMet) {
    fs::create_directories(dir / "empty");
    struct Case {
        std::string args;
        int status;
        std::string err;  // in stderr
    } const cases[] = {
        {"match --ref " + p("empty") + " " + p("q3.wav"), 1, "no references to match against"},
        {"catalogue add " + p("e.db") + " " + p("empty"), 1, "no audio files found"},
        {"decode --top 3 " + p("refs/ref1.wav"), 2, "unknown option --top"},
        {"match --top -1 --ref " + p("refs/ref1.wav") + " " + p("q3.wav"), 2, "--top: '-1' is not a whole number"},
        {"match --jobs 0 --ref " + p("refs/ref1.wav") + " " + p("q3.wav"), 2, "--jobs: '0' is not a whole number"},
        {"voices --seed 1 --seconds 0x10 -o " + p("v.wav"), 2, "--seconds: '0x10'"},
        {"help match", 0, ""},
        {"help catalogue add", 0, ""},
        {"--version", 0, ""},
        {"voices --seed 3 --seconds 1 -o " + p("v.wav") + " >/dev/full", 1, "standard output"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        const Ran r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    EXPECT_NE(run("--version").out.find("0.1.0"), std::string::npos);
    EXPECT_NE(run("help match").out.find("--catalogue"), std::string::npos);

    // Numbers are decimal.
    ASSERT_EQ(run("voices --seed 5 --seconds 010 -o " + p("ten.wav")).status, 0);
    EXPECT_EQ(json::parse(run("decode --json " + p("ten.wav")).out)["frames"], 10 * 44100);

    // decode prints the file's own fields, and --raw writes one scale for every encoding.
    sh("sox " + p("ten.wav") + " -b 16 " + p("ten16.wav"));
    sh("sox " + p("ten.wav") + " -b 16 -r 22050 " + p("ten22k.wav"));
    sh("sox " + p("ten.wav") + " -b 24 " + p("ten24x.wav"));  // sox writes 24 bits with an extensible header
    struct Header {
        std::string file;
        int rate, bits;
    } const headers[] = {{"ten22k.wav", 22050, 16}, {"ten24x.wav", 44100, 24}, {"ten16.wav", 44100, 16}};
    ASSERT_EQ(run("decode " + p("ten.wav") + " --raw " + p("a.raw")).status, 0);
    std::ifstream a(p("a.raw"), std::ios::binary);
    std::vector<std::int32_t> sa(44100);
    a.read(reinterpret_cast<char *>(sa.data()), 4 * 44100);
    for (const Header &h : headers) {
        SCOPED_TRACE(h.file);
        const json d = json::parse(run("decode --json " + p(h.file)).out);
        EXPECT_EQ(d["sample_rate"], h.rate);
        EXPECT_EQ(d["bits_per_sample"], h.bits);
        EXPECT_EQ(d["frames"], 10 * h.rate);
        if (h.rate != 44100) continue;
        ASSERT_EQ(run("decode " + p(h.file) + " --raw " + p("b.raw")).status, 0);
        std::ifstream b(p("b.raw"), std::ios::binary);
        std::vector<std::int32_t> sb(44100);
        b.read(reinterpret_cast<char *>(sb.data()), 4 * 44100);
        double worst = 0;
        for (int i = 0; i < 44100; ++i) worst = std::max(worst, std::abs(double(sa[i]) - double(sb[i])));
        EXPECT_LT(worst, 3 * 65536.0);  // the same signal at full scale, apart from the rounding to 16 bits
    }

    // signature -o: a folder with one input; two inputs of one name are refused.
    fs::create_directories(dir / "sigs");
    ASSERT_EQ(run("signature " + p("refs/ref1.wav") + " -o " + p("sigs")).status, 0);
    EXPECT_TRUE(fs::exists(dir / "sigs" / "ref1.wav.sig"));
    sh("cp " + p("refs/ref1.wav") + " " + p("sigs/ref1.wav"));
    const Ran same = run("signature " + p("refs/ref1.wav") + " " + p("sigs/ref1.wav") + " -o " + p("sigs"));
    EXPECT_EQ(same.status, 2);
    EXPECT_NE(same.err.find("would both be written"), std::string::npos) << same.err;

    // A query that is not there is named before the references are read; failed files have
    // entries in --json.
    const Ran m = run("match --json --ref " + p("refs") + " " + p("nope.wav") + " " + p("q3.wav"));
    EXPECT_EQ(m.status, 1);
    EXPECT_LT(m.err.find("nope.wav: no such file"), m.err.find("broken.wav")) << m.err;
    const json j = json::parse(m.out);
    EXPECT_EQ(j["queries"][0]["query"], p("nope.wav"));
    EXPECT_EQ(j["queries"][0]["error"], "no such file");
    EXPECT_EQ(j["queries"][1]["verdict"], "identified");
    ASSERT_EQ(j["failed"].size(), 1u);
    EXPECT_NE(j["failed"][0]["error"].get<std::string>().find("unsupported"), std::string::npos);
    const json sj = json::parse(run("signature --json " + p("nope.wav") + " " + p("refs/ref1.wav")).out);
    EXPECT_EQ(sj[0]["file"], p("nope.wav"));
    EXPECT_TRUE(sj[0].contains("error"));
}

}  // namespace

namespace {

std::string slurp(const fs::path &p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

}  // namespace

// -o writes into what it names: a device or a FIFO is written through and stays what it was, a
// link is followed, and an output that is one of the inputs is refused before anything is written.
TEST_F(Cli, OutputsAreWrittenIntoNeverReplaced) {
    const fs::path d = dir / "outputs";
    fs::create_directories(d);
    const std::string in = p("refs/ref1.wav");
    ASSERT_EQ(run("signature " + in + " -o " + (d / "plain.sig").string()).status, 0);
    const std::string sig = slurp(d / "plain.sig");
    ASSERT_GT(sig.size(), 16u);

    // A FIFO's reader gets the stream; the FIFO is still one afterwards.
    const fs::path fifo = d / "fifo", got = d / "from-fifo";
    sh("mkfifo " + fifo.string());
    std::thread reader([&] { std::system(("timeout 30 cat " + fifo.string() + " > " + got.string()).c_str()); });
    const Ran f = run("signature " + in + " -o " + fifo.string());
    reader.join();
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(fs::symlink_status(fifo).type(), fs::file_type::fifo);
    EXPECT_EQ(slurp(got), sig);

    // Device nodes made here: null takes the bytes, full fails with the reason; both stay devices.
    const fs::path null = d / "null", full = d / "full";
    if (std::system(("mknod " + null.string() + " c 1 3 2>/dev/null && mknod " + full.string() + " c 1 7").c_str()) == 0) {
        const Ran n = run("signature " + in + " -o " + null.string());
        EXPECT_EQ(n.status, 0) << n.err;
        const Ran u = run("signature " + in + " -o " + full.string());
        EXPECT_EQ(u.status, 1);
        EXPECT_NE(u.err.find(full.string() + ": write failed: No space left on device"), std::string::npos) << u.err;
        const Ran v = run("voices --seed 1 --seconds 1 -o " + full.string());
        EXPECT_EQ(v.status, 1);
        EXPECT_EQ(run("decode " + in + " --raw " + full.string()).status, 1);
        EXPECT_EQ(run("decode " + in + " --raw " + null.string()).status, 0);
        for (const fs::path &dev : {null, full}) EXPECT_EQ(fs::symlink_status(dev).type(), fs::file_type::character) << dev;
    } else {
        std::printf("mknod is not permitted here: the device cases are skipped\n");
    }

    // A link is followed, through another link, also to a name not made yet; the links stay links.
    fs::create_directories(d / "sub");
    sh("echo old > " + (d / "sub" / "target.sig").string());
    fs::create_symlink("sub/target.sig", d / "link");
    fs::create_symlink("link", d / "link-to-link");
    fs::create_symlink(d / "sub" / "new.sig", d / "dangling");
    for (const char *l : {"link", "link-to-link", "dangling"}) {
        SCOPED_TRACE(l);
        const Ran r = run("signature " + in + " -o " + (d / l).string());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(fs::is_symlink(d / l));
    }
    EXPECT_EQ(slurp(d / "sub" / "target.sig"), sig);
    EXPECT_EQ(slurp(d / "sub" / "new.sig"), sig);

    // An output that is an input, by any name, is refused and the input keeps its bytes.
    const fs::path a = d / "a.wav";
    fs::copy_file(in, a);
    fs::create_hard_link(a, d / "hard.wav");
    fs::create_symlink("a.wav", d / "a-link.wav");
    const std::string before = slurp(a);
    const std::string other = (d / ".." / "outputs" / "a.wav").string();
    struct Case {
        std::string args, out;
    } const cases[] = {
        {"signature " + a.string() + " -o " + a.string(), a.string()},
        {"signature " + a.string() + " -o " + other, other},
        {"signature " + a.string() + " -o " + (d / "hard.wav").string(), (d / "hard.wav").string()},
        {"signature " + a.string() + " -o " + (d / "a-link.wav").string(), (d / "a-link.wav").string()},
        {"decode " + a.string() + " --raw " + (d / "hard.wav").string(), (d / "hard.wav").string()},
        {"signature - -o " + a.string() + " < " + a.string(), a.string()},  // standard input
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        const Ran r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.out + ": is "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("give another output"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("frames"), std::string::npos) << r.out;  // refused before anything was done
        EXPECT_EQ(slurp(a), before);
    }
    // Writing into a folder: a stream named like an input is refused too.
    const fs::path s = d / "sigdir";
    fs::create_directories(s);
    sh("cp " + in + " " + (s / "x.wav.sig").string());
    const Ran r = run("signature " + (s / "x.wav.sig").string() + " " + (d / "x.wav").string() + " -o " + s.string());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(slurp(s / "x.wav.sig"), slurp(in));
    // No temporary file is left behind, whether the write went through or failed.
    for (const auto &e : fs::recursive_directory_iterator(d))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

// A stored file is known by where it is on disk, not by how its path was spelt: added from a
// relative path, then with its absolute path and from another folder, it is unchanged every
// time and keeps its first name.
TEST_F(Cli, NamesStayWhateverSpellingOfThePath) {
    const std::string cat = p("names.db"), tool = " " + kTool + " catalogue add --json ";
    const auto add = [&](const std::string &cwd, const std::string &args) {
        const std::string out = capture("cd " + cwd + " &&" + tool + cat + " " + args + " 2>/dev/null");
        return json::parse(out.empty() ? "{}" : out);
    };
    const auto names = [&] { return sql(cat, "SELECT group_concat(name, '|') FROM (SELECT name FROM refs ORDER BY id)"); };
    json j = add(dir.string(), "refs/more refs/ref1.wav");
    ASSERT_EQ(j["added"], 2) << j;
    const std::string first = names();
    EXPECT_EQ(first, "refs/more/ref5.wav|refs/ref1.wav");
    struct Case {
        std::string cwd, args;
    } const cases[] = {
        {dir.string(), p("refs/more") + " " + p("refs/ref1.wav")},
        {p("refs"), "more ./ref1.wav"},
        {p("refs/more"), ". ../ref1.wav"},
        {"/", p("refs/more/../more/ref5.wav").substr(1) + " " + p("refs/ref1.wav")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cwd + ": " + c.args);
        j = add(c.cwd, c.args);
        EXPECT_EQ(j["unchanged"], 2) << j;
        EXPECT_EQ(j["moved"], 0);
        EXPECT_EQ(j["updated"], 0);
        EXPECT_EQ(names(), first);
    }
    // Touched, from another spelling: read again, the same bytes, still its first name.
    sh("touch " + p("refs/ref1.wav"));
    j = add(p("refs"), p("refs/ref1.wav"));
    EXPECT_EQ(j["unchanged"], 1) << j;
    EXPECT_EQ(names(), first);
    const Ran help = run("catalogue add --help");
    EXPECT_NE(help.out.find("keeps the name it was first added under"), std::string::npos) << help.out;
}

// A catalogue in a folder its reader may not write (so no -shm beside it can be made) is read by
// every reading command; only writes are refused, and nothing is left in the folder.
TEST_F(Cli, ReadOnlyCatalogueIsReadAndOnlyWritesAreRefused) {
    if (geteuid() != 0 || std::system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "needs root and setpriv to run as another user";
    const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    fs::permissions(dir, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    const fs::path ro = dir / "ro";
    fs::create_directories(ro);
    fs::permissions(ro, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    const std::string cat = (ro / "c.db").string();
    ASSERT_EQ(run("catalogue add " + cat + " " + p("refs/ref2.wav") + " " + p("refs/ref3.wav")).status, 0);

    struct Case {
        std::string args, out;
    } const reads[] = {
        {"catalogue list " + cat, "ref3.wav"},
        {"catalogue info " + cat, "references       2"},
        {"catalogue verify --reanalyse 2 " + cat, "2 of 2 stored signatures valid; 2 re-analysed"},
        {"match --catalogue " + cat + " " + p("q3.wav"), "identified as " + p("refs/ref3.wav")},
        {"monitor --catalogue " + cat + " " + p("q3.wav"), "ref3.wav"},
    };
    for (const Case &c : reads) {
        SCOPED_TRACE(c.args);
        const Ran r = run(c.args, nobody);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    }
    for (const std::string &w : {"catalogue add " + cat + " " + p("refs/ref1.wav"), "catalogue remove " + cat + " " + p("refs/ref2.wav")}) {
        SCOPED_TRACE(w);
        const Ran r = run(w, nobody);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("catalogue is read-only"), std::string::npos) << r.err;
    }
    std::vector<std::string> left;
    for (const auto &e : fs::directory_iterator(ro)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"c.db"});
    EXPECT_EQ(json::parse(run("catalogue list --json " + cat).out).size(), 2u);

    // Commits still in a -wal journal that cannot be read with the locking WAL needs: refused
    // with the reason rather than read without them.
    const fs::path ro2 = dir / "ro2";
    fs::create_directories(ro2);
    fs::permissions(ro2, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    sh("cp " + cat + " " + p("live.db") + " && sqlite3 " + p("live.db") +
       " 'PRAGMA wal_autocheckpoint = 0' \"DELETE FROM refs WHERE name LIKE '%ref2.wav'\" '.shell cp " + p("live.db") + " " +
       p("live.db-wal") + " " + ro2.string() + "' >/dev/null");
    ASSERT_GT(fs::file_size(ro2 / "live.db-wal"), 0u);
    const Ran r = run("catalogue list " + (ro2 / "live.db").string(), nobody);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot read the catalogue's journal"), std::string::npos) << r.err;
    // Its owner reads it whole.
    EXPECT_EQ(json::parse(run("catalogue list --json " + (ro2 / "live.db").string()).out).size(), 1u);
}

// Audio with no peaks (no frames, too short, silent) is refused as a reference wherever a
// reference is made, with one text; a rate no recording has is warned about.
TEST_F(Cli, ReferencesWithoutPeaksAreRefusedAndOddRatesWarned) {
    const fs::path d = dir / "nopeaks";
    fs::create_directories(d);
    write_noise(d / "empty.wav", 1, 44100, 0);
    write_noise(d / "short.wav", 2, 44100, 1000);
    write_noise(d / "ghz.wav", 3, 1000000000, 1000);
    sh("sox -D -n -r 44100 -b 16 -c 1 " + (d / "silent.wav").string() + " trim 0 5");
    const std::string refusal = ": cannot be a reference: its signature has no peaks";
    for (const char *f : {"empty.wav", "short.wav", "ghz.wav", "silent.wav"}) {
        SCOPED_TRACE(f);
        const std::string file = (d / f).string();
        const Ran add = run("catalogue add --json " + p("nopeaks.db") + " " + file);
        EXPECT_EQ(add.status, 1);
        EXPECT_NE(add.err.find(file + refusal), std::string::npos) << add.err;
        EXPECT_EQ(json::parse(add.out)["references"], 0);
        const Ran m = run("match --json --ref " + file + " --ref " + p("refs/ref3.wav") + " " + p("q3.wav"));
        EXPECT_EQ(m.status, 1);
        EXPECT_NE(m.err.find(file + refusal), std::string::npos) << m.err;
        const json j = json::parse(m.out);
        EXPECT_EQ(j["references"], 1);
        EXPECT_EQ(j["queries"][0]["verdict"], "identified");
    }
    EXPECT_NE(run("catalogue add " + p("nopeaks.db") + " " + (d / "ghz.wav").string()).err.find(
                  "warning: sample rate 1000000000 Hz is outside 1 kHz to 768 kHz"),
              std::string::npos);
    // A low rate that still has peaks is added, with the warning.
    write_noise(d / "low.wav", 4, 500, 5000);
    const Ran low = run("catalogue add --json " + p("nopeaks.db") + " " + (d / "low.wav").string());
    EXPECT_EQ(low.status, 0) << low.err;
    EXPECT_NE(low.err.find("low.wav: warning: sample rate 500 Hz is outside"), std::string::npos) << low.err;
    EXPECT_EQ(run("signature " + (d / "low.wav").string()).err, low.err);
}

// `help` lists the commands; decode says what it reads; match's defaults and tie order are told.
TEST_F(Cli, HelpDecodeJobsAndTies) {
    const Ran help = run("help"), dash = run("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, dash.out);
    EXPECT_NE(help.out.find("catalogue"), std::string::npos);

    // decode is a WAV command and says which read the rest.
    sh("sox " + p("refs/ref1.wav") + " " + p("r1.ogg") + " trim 0 3");
    const Ran ogg = run("decode " + p("r1.ogg"));
    EXPECT_EQ(ogg.status, 1);
    EXPECT_NE(ogg.err.find("decode reads WAV files only; signature, match and catalogue read every format"), std::string::npos) << ogg.err;
    EXPECT_NE(run("help decode").out.find("decode reads WAV files only"), std::string::npos);
    EXPECT_EQ(run("signature " + p("r1.ogg")).status, 0);

    // match spreads references over every core by default, ranking as one index does.
    EXPECT_NE(run("help match").out.find("(default: one per core)"), std::string::npos);
    const std::string refs = " --top 0 --ref " + p("refs") + " " + p("q3.wav") + " 2>/dev/null";
    EXPECT_EQ(untimed(json::parse(run("match --json" + refs).out)), untimed(json::parse(run("match --json --jobs 1" + refs).out)));

    // Ties follow the place in the reference list: a catalogue's id order, files as given. Two
    // copies of one recording tie; removed and added again, the first comes second in the catalogue.
    fs::create_directories(dir / "tie");
    const std::string a = p("tie/a.wav"), b = p("tie/b.wav"), cat = p("tie.db");
    fs::copy_file(p("refs/ref3.wav"), a, fs::copy_options::overwrite_existing);
    fs::copy_file(p("refs/ref3.wav"), b, fs::copy_options::overwrite_existing);
    ASSERT_EQ(run("catalogue add " + cat + " " + a + " " + b).status, 0);
    const auto order = [&](const std::string &args) {
        const json j = json::parse(run("match --json --top 2 " + args + " " + p("q3.wav")).out);
        std::vector<std::string> names;
        for (const json &m : j["queries"][0]["matches"]) names.push_back(m["reference"]);
        return names;
    };
    const std::vector<std::string> ab = {a, b}, ba = {b, a};
    EXPECT_EQ(order("--catalogue " + cat), ab);
    EXPECT_EQ(order("--ref " + a + " --ref " + b), ab);
    EXPECT_EQ(order("--ref " + b + " --ref " + a), ba);
    ASSERT_EQ(run("catalogue remove " + cat + " " + a).status, 0);
    ASSERT_EQ(run("catalogue add " + cat + " " + a).status, 0);
    EXPECT_EQ(order("--catalogue " + cat), ba);
    EXPECT_EQ(order("--ref " + a + " --ref " + b), ab);
}

// ---- the search through the candidate index, and catalogues of older tools ----------------

namespace {

// The fewest references with bins from which match searches through the candidate index, as
// its help says.
std::size_t search_from() {
    const std::string h = run("help match").out;
    const std::size_t at = h.find("From ");
    return at == std::string::npos ? 0 : std::stoul(h.substr(at + 5));
}

// The name of reference i (r00077.wav), or of its excerpt (q00077.wav).
std::string padded(std::size_t i, char first = 'r') {
    char b[32];
    std::snprintf(b, sizeof b, "%c%05zu.wav", first, i);
    return b;
}

// A catalogue of a few more 3 s references than the search needs for its candidate index
// (voices of seeds 1000 + i), made in batches whose files are deleted once added; excerpts of
// some of them, regenerated, and of a recording not in it.
class Search : public testing::Test {
protected:
    static inline fs::path dir;
    static inline std::size_t count = 0;
    static inline const std::vector<std::size_t> picks = {0, 77, 500, 1001};
    static void voices(std::size_t seed, const fs::path &out) {
        ASSERT_EQ(std::system((kTool + " voices --seed " + std::to_string(seed) + " --seconds 3 -o " + out.string() + " >/dev/null").c_str()), 0);
    }
    static void SetUpTestSuite() {
        dir = fs::temp_directory_path() / ("nolk-search-" + std::to_string(getpid()));
        fs::create_directories(dir / "q");
        const std::size_t from = search_from();
        ASSERT_GT(from, 0u) << "match's help names no size for the search";
        count = from + 40;
        for (std::size_t first = 0; first < count; first += 256) {
            const std::size_t last = std::min(count, first + 256);
            const fs::path batch = dir / "batch";
            fs::create_directories(batch);
            std::atomic<std::size_t> next{first};
            std::vector<std::thread> threads;
            for (int k = 0; k < 4; ++k)
                threads.emplace_back([&] {
                    for (std::size_t i; (i = next++) < last;) voices(1000 + i, batch / padded(i));
                });
            for (auto &t : threads) t.join();
            ASSERT_EQ(run("catalogue add " + cat() + " " + batch.string()).status, 0);
            fs::remove_all(batch);
        }
        for (const std::size_t i : picks) {
            voices(1000 + i, dir / "q" / padded(i));
            sh("sox " + (dir / "q" / padded(i)).string() + " " + q(i) + " trim 0.5 2");
        }
        voices(99999, dir / "q" / "foreign-full.wav");
        sh("sox " + (dir / "q" / "foreign-full.wav").string() + " " + (dir / "q" / "foreign.wav").string() + " trim 0.5 2");
    }
    static void TearDownTestSuite() { fs::remove_all(dir); }
    static std::string cat() { return (dir / "big.db").string(); }
    static std::string q(std::size_t i) { return (dir / "q" / padded(i, 'q')).string(); }
    static std::string queries() {
        std::string s;
        for (const std::size_t i : picks) s.append(" ").append(q(i));
        return s.append(" ").append((dir / "q" / "foreign.wav").string());
    }
};

// The same match records, by reference, in a search's answer and in the full scan's.
void expect_records_of_the_full_scan(const json &search, const json &full) {
    std::map<std::string, json> by_name;
    for (const json &m : full["matches"]) by_name[m["reference"]] = m;
    ASSERT_GT(search["matches"].size(), 0u);
    for (json m : search["matches"]) {
        const std::string name = m["reference"];
        ASSERT_TRUE(by_name.count(name)) << name;
        json f = by_name[name];
        m.erase("rank"), f.erase("rank");
        EXPECT_EQ(m, f) << name;
    }
}

TEST_F(Search, CandidatesGiveTheFullScansAnswer) {
    for (const std::string tolerance : {"", " --speed-tolerance 3"}) {
        SCOPED_TRACE(tolerance);
        const json fast = untimed(json::parse(run("match --json --top 0 --search" + tolerance + " --catalogue " + cat() + queries()).out));
        const json full = untimed(json::parse(run("match --json --top 0 --exhaustive" + tolerance + " --catalogue " + cat() + queries()).out));
        ASSERT_EQ(fast["references"], count);
        ASSERT_EQ(fast["queries"].size(), picks.size() + 1);
        for (std::size_t k = 0; k < fast["queries"].size(); ++k) {
            const json &a = fast["queries"][k], &b = full["queries"][k];
            SCOPED_TRACE(a["query"].get<std::string>());
            EXPECT_EQ(a["search"]["exhaustive"], false);
            EXPECT_LT(a["search"]["voted"], count);
            EXPECT_EQ(a["search"]["references"], count);
            EXPECT_EQ(b["search"], json({{"exhaustive", true}, {"voted", count}, {"references", count}}));
            EXPECT_EQ(b["matches"].size(), count);
            EXPECT_EQ(a["verdict"], b["verdict"]);
            expect_records_of_the_full_scan(a, b);
            if (k < picks.size()) {
                EXPECT_EQ(a["confidence"], b["confidence"]);
                EXPECT_EQ(a["verdict"], "identified");
                const std::string top = a["matches"][0]["reference"];
                EXPECT_TRUE(top.ends_with("/" + padded(picks[k]))) << top;
                EXPECT_EQ(a["matches"][0], b["matches"][0]);
            } else {
                // Foreign audio: no match either way (the best of the candidates need not be the
                // best of all, so its confidence may differ).
                EXPECT_EQ(a["verdict"], "no match");
            }
        }
    }
    // The query's line says how many were voted; the catalogue has no reference without bins.
    const std::string n = std::to_string(count);
    const Ran text = run("match --search --catalogue " + cat() + " " + q(77));
    EXPECT_NE(text.out.find(" of " + n + " references; "), std::string::npos) << text.out;
    EXPECT_NE(run("match --exhaustive --catalogue " + cat() + " " + q(77)).out.find("voted " + n + " of " + n + " references, in full; "),
              std::string::npos);
    // Without --search a few queries vote every reference (laying out the index would cost more
    // than it saves them); from 32 queries they search.
    EXPECT_NE(run("match --catalogue " + cat() + " " + q(77)).out.find("voted " + n + " of " + n + " references, in full; "),
              std::string::npos);
    std::string many;
    for (int k = 0; k < 32; ++k) many.append(" ").append(q(77));
    const json searched = json::parse(run("match --json --catalogue " + cat() + many).out);
    ASSERT_EQ(searched["queries"].size(), 32u);
    EXPECT_EQ(searched["queries"][31]["search"]["exhaustive"], false);
    EXPECT_NE(run("match --search --exhaustive --catalogue " + cat() + " " + q(77)).status, 0);
    const std::string info = run("catalogue info " + cat()).out;
    EXPECT_NE(info.find("schema version   2\n  references       " + n + "\n  without bins     0\n"), std::string::npos) << info;
}

// monitor searches the windows of a programme over the large catalogue to the timeline every
// window's full vote gives.
TEST_F(Search, MonitorSearchesToTheFullScansTimeline) {
    const fs::path programme = dir / "programme.wav";
    sh("sox " + (dir / "q" / padded(77)).string() + " " + (dir / "q" / "foreign-full.wav").string() + " " +
       (dir / "q" / padded(1001)).string() + " " + programme.string());
    const auto segments = [](const std::string &out) {
        std::vector<json> s;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);)
            if (json j = json::parse(line); j.contains("reference") || j.contains("unknown")) {
                j.erase("seconds_taken");
                s.push_back(j);
            }
        return s;
    };
    const Ran fast = run("monitor --json --window 2 --hop 1 --catalogue " + cat() + " " + programme.string());
    const Ran full = run("monitor --json --exhaustive --window 2 --hop 1 --catalogue " + cat() + " " + programme.string());
    ASSERT_EQ(fast.status, 0) << fast.err;
    ASSERT_EQ(full.status, 0) << full.err;
    EXPECT_EQ(segments(fast.out), segments(full.out));
    EXPECT_NE(fast.out.find(padded(77)), std::string::npos) << fast.out;
    EXPECT_NE(fast.out.find(padded(1001)), std::string::npos) << fast.out;
}

// A reference without bins (added by an older tool) is voted by every search and found as before;
// `catalogue add` of its file, found at another path, gives it its bins.
TEST_F(Search, ReferencesWithoutBinsAreSearchedInFullUntilAddedAgain) {
    const std::string mixed = (dir / "mixed.db").string();
    sh("sqlite3 " + cat() + " \".backup " + mixed + "\"");
    sh("sqlite3 " + mixed + " \"UPDATE refs SET bins = NULL WHERE name LIKE '%" + padded(77) + "' OR name LIKE '%" + padded(3) +
       "' OR name LIKE '%" + padded(900) + "'\"");
    const std::string info = run("catalogue info " + mixed).out;
    EXPECT_NE(info.find("without bins     3 (stored by an older nolk-audio: searched in full"), std::string::npos) << info;
    EXPECT_EQ(json::parse(run("catalogue info --json " + mixed).out)["without_bins"], 3);
    const json fast = untimed(json::parse(run("match --json --top 0 --search --catalogue " + mixed + " " + q(77)).out))["queries"][0];
    const json full = untimed(json::parse(run("match --json --top 0 --exhaustive --catalogue " + mixed + " " + q(77)).out))["queries"][0];
    EXPECT_EQ(fast["search"]["exhaustive"], false);
    EXPECT_GE(fast["search"]["voted"], 3);
    std::set<std::string> named;
    for (const json &m : fast["matches"]) named.insert(m["reference"]);
    for (const std::size_t i : {std::size_t{3}, std::size_t{77}, std::size_t{900}})
        EXPECT_EQ(named.count((dir / "batch" / padded(i)).string()), 1u) << padded(i) << " was not voted";
    EXPECT_EQ(fast["verdict"], "identified");
    EXPECT_TRUE(fast["matches"][0]["reference"].get<std::string>().ends_with(padded(77)));
    expect_records_of_the_full_scan(fast, full);

    // Its file (gone from where it was added) turns up elsewhere: moved, and given its bins.
    const std::string sig = sql(mixed, "SELECT hex(signature) FROM refs WHERE name LIKE '%" + padded(77) + "'");
    const json j = json::parse(run("catalogue add --json " + mixed + " " + (dir / "q" / padded(77)).string()).out);
    EXPECT_EQ(j["moved"], 1);
    EXPECT_EQ(j["bins_filled"], 1);
    EXPECT_EQ(sql(mixed, "SELECT hex(signature) FROM refs WHERE name LIKE '%q/" + padded(77) + "'"), sig);
    EXPECT_EQ(sql(mixed, "ATTACH '" + cat() + "' AS big; SELECT count(*) FROM refs a JOIN big.refs b ON a.hash = b.hash"
                         " WHERE a.bins = b.bins AND a.name LIKE '%q/" + padded(77) + "'"),
              "1");
    EXPECT_EQ(json::parse(run("catalogue info --json " + mixed).out)["without_bins"], 2);
}

// The server searches the same way: ?exhaustive= as match's --exhaustive, and the answer match gives.
TEST_F(Search, ServerSearchesAsMatchDoes) {
    const fs::path log = dir / "serve.log", pid = dir / "serve.pid";
    sh(kTool + " serve --catalogue " + cat() + " --listen 127.0.0.1:0 --threads 2 2>" + log.string() + " & echo $! > " + pid.string());
    std::string port;
    for (int i = 0; i < 300 && port.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::string l = capture("cat " + log.string());
        if (const std::size_t at = l.find("http://127.0.0.1:"); at != std::string::npos && l.find(" (", at) != std::string::npos)
            port = l.substr(at + 17, l.find(' ', at) - at - 17);
    }
    ASSERT_FALSE(port.empty()) << capture("cat " + log.string());
    const auto identify = [&](const std::string &query) {
        return json::parse(capture("curl -s --max-time 60 --data-binary @" + q(500) + " -H 'Content-Type: audio/wav' 'http://127.0.0.1:" +
                                   port + "/v1/identify" + query + "'"));
    };
    json fast = identify("?top=0"), full = identify("?top=0&exhaustive=true");
    // Stopped, and gone (its catalogue files closed) before the suite removes the folder.
    sh("p=$(cat " + pid.string() + "); kill -TERM $p; for i in $(seq 100); do kill -0 $p 2>/dev/null || break; sleep 0.1; done");
    for (json *a : {&fast, &full}) a->erase("match_seconds"), a->erase("references");
    EXPECT_EQ(fast["search"]["exhaustive"], false);
    EXPECT_LT(fast["search"]["voted"], count);
    EXPECT_EQ(full["search"], json({{"exhaustive", true}, {"voted", count}, {"references", count}}));
    expect_records_of_the_full_scan(fast, full);
    json m = untimed(json::parse(run("match --json --top 0 --jobs 1 --search --catalogue " + cat() + " " + q(500)).out))["queries"][0];
    m.erase("query");
    EXPECT_EQ(fast, m);
}

// catalogue duplicates searches the large catalogue through the candidate index: the pairs of
// files made of two references' passages, each pair the one --exhaustive gives.
TEST_F(Search, DuplicatesFindTheExhaustivePairs) {
    const std::string copy = (dir / "dups.db").string();
    sh("sqlite3 " + cat() + " \".backup " + copy + "\"");
    const fs::path made = dir / "made";
    fs::create_directories(made);
    const std::vector<std::pair<std::size_t, std::size_t>> sources = {{5, 600}, {77, 1010}, {300, 301}};
    const auto made_name = [](std::size_t x) { return padded(x, 'm'); };
    for (const auto &[x, y] : sources) {
        for (const std::size_t i : {x, y}) voices(1000 + i, made / padded(i));
        sh("sox " + (made / padded(x)).string() + " " + (made / padded(y)).string() + " " +
           (made / made_name(x)).string() + " trim 0.5 4.5");
        for (const std::size_t i : {x, y}) fs::remove(made / padded(i));
    }
    ASSERT_EQ(run("catalogue add " + copy + " " + made.string()).status, 0);
    const Ran fast = run("catalogue duplicates --json --min-seconds 1.5 " + copy);
    const Ran full = run("catalogue duplicates --json --exhaustive --min-seconds 1.5 " + copy);
    ASSERT_EQ(fast.status, 0) << fast.err;
    ASSERT_EQ(full.status, 0) << full.err;
    const json a = json::parse(fast.out), b = json::parse(full.out);
    EXPECT_EQ(a["references"], count + sources.size());
    std::set<std::string> exhaustive;
    for (const json &p : b["pairs"]) exhaustive.insert(p.dump());
    std::set<std::string> searched;
    for (const json &p : a["pairs"]) {
        EXPECT_TRUE(exhaustive.count(p.dump())) << p.dump();
        searched.insert(p.dump());
    }
    // Every pair with a made file that the exhaustive search reports (a source's passage can be
    // too plain for the verdict either way), the search reports too; most of them are there.
    std::size_t planted = 0;
    for (const json &p : b["pairs"])
        if (p["b"]["name"].get<std::string>().starts_with(made.string())) {
            ++planted;
            EXPECT_TRUE(searched.count(p.dump())) << p.dump();
        }
    EXPECT_GE(planted, 4u) << full.out;
    EXPECT_NE(run("catalogue duplicates --help").out.find("--exhaustive"), std::string::npos);
}

// A catalogue made by the tool before bins were stored (schema version 1, tests/process/fixtures,
// with the answers that tool gave): read as it stands by every reader, with the same answers;
// brought to version 2 by the first write with every row and setting as it was and no bins;
// given its bins by `catalogue add` of its files, the signatures untouched.
TEST_F(Search, OldCatalogueIsReadAsItIsAndMigratedKeepingEverything) {
    const fs::path fixtures = fs::path(__FILE__).parent_path() / "fixtures";
    const fs::path old = dir / "old";
    fs::create_directories(old / "moved");
    const std::string v1 = (old / "v1.db").string();
    fs::copy_file(fixtures / "catalogue_v1.db", v1);
    // The files it was made from, where it says they were: the same voices, regenerated.
    sh("sqlite3 " + v1 + " \"UPDATE refs SET path = replace(path, '/tmp/v1fix/', '" + old.string() + "/')\"");
    for (int s = 1; s <= 6; ++s) voices(s, old / ("ref" + std::to_string(s) + ".wav"));
    for (int s : {3, 5}) sh("sox " + (old / ("ref" + std::to_string(s) + ".wav")).string() + " " + (old / ("q" + std::to_string(s) + ".wav")).string() + " trim 0.5 2");
    std::ifstream f(fixtures / "catalogue_v1_match.json");
    const std::string answered_then((std::istreambuf_iterator<char>(f)), {});
    const auto answer = [&] { return untimed(json::parse(run("match --json --jobs 2 --catalogue v1.db q3.wav q5.wav", "cd " + old.string() + " && ").out)); };
    const std::string rows = "SELECT id, name, path, size, mtime_ns, hash, sample_rate, channels, seconds, frames, peaks, hex(signature), added_at"
                             " FROM refs ORDER BY id";
    const std::string kept = "SELECT id, hash, sample_rate, channels, seconds, frames, peaks, hex(signature), added_at FROM refs ORDER BY id";
    const std::string rows_then = sql(v1, rows), kept_then = sql(v1, kept), settings_then = sql(v1, "SELECT * FROM settings ORDER BY key");
    ASSERT_EQ(sql(v1, "PRAGMA user_version"), "1");
    ASSERT_EQ(std::count(rows_then.begin(), rows_then.end(), '\n'), 5);

    // Read: match gives that tool's answer, info tells what is missing, and the file is not written.
    const std::string md5 = capture("md5sum < " + v1);
    EXPECT_EQ(answer(), untimed(json::parse(answered_then)));
    const std::string info = run("catalogue info " + v1).out;
    EXPECT_NE(info.find("schema version   1\n  references       6\n  without bins     6 (stored by an older nolk-audio: searched in full"),
              std::string::npos)
        << info;
    EXPECT_EQ(run("catalogue verify --reanalyse 6 " + v1).status, 0);
    EXPECT_EQ(run("monitor --catalogue " + v1 + " " + (old / "q3.wav").string()).status, 0);
    if (geteuid() == 0 && std::system("command -v setpriv >/dev/null") == 0) {
        // By a user who may not write it or its folder, the same.
        const std::string nobody = "cd " + old.string() + " && setpriv --reuid=65534 --regid=65534 --clear-groups ";
        fs::permissions(dir, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
        fs::permissions(old, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
        const Ran r = run("match --json --jobs 2 --catalogue v1.db q3.wav q5.wav", nobody);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(untimed(json::parse(r.out)), untimed(json::parse(answered_then)));
    }
    EXPECT_EQ(capture("md5sum < " + v1), md5);
    EXPECT_EQ(sql(v1, "PRAGMA user_version"), "1");

    // The first write brings it to version 2: every row and setting as it was, no bins yet.
    EXPECT_EQ(run("catalogue remove " + v1 + " no-such-name").status, 1);
    EXPECT_EQ(sql(v1, "PRAGMA user_version"), "2");
    EXPECT_EQ(sql(v1, rows), rows_then);
    EXPECT_EQ(sql(v1, "SELECT * FROM settings ORDER BY key"), settings_then);
    EXPECT_EQ(sql(v1, "SELECT count(*) FROM refs WHERE bins IS NULL"), "6");
    EXPECT_EQ(answer(), untimed(json::parse(answered_then)));

    // Its files added again (one of them moved meanwhile): their bins stored, the same ones a
    // new catalogue of those files holds; nothing else changed but the moved file's name and path.
    fs::rename(old / "ref6.wav", old / "moved" / "ref6.wav");
    fs::remove(old / "q3.wav"), fs::remove(old / "q5.wav");
    const json j = json::parse(run("catalogue add --json " + v1 + " " + old.string()).out);
    EXPECT_EQ(j["added"], 0);
    EXPECT_EQ(j["unchanged"], 5);
    EXPECT_EQ(j["moved"], 1);
    EXPECT_EQ(j["bins_filled"], 6);
    EXPECT_EQ(j["failed"].size(), 0u);
    EXPECT_EQ(sql(v1, kept), kept_then);
    EXPECT_EQ(sql(v1, "SELECT name FROM refs WHERE id = 6"), (old / "moved" / "ref6.wav").string());
    const std::string fresh = (dir / "fresh.db").string();
    ASSERT_EQ(run("catalogue add " + fresh + " " + old.string()).status, 0);
    EXPECT_EQ(sql(v1, "ATTACH '" + fresh + "' AS f; SELECT count(*) FROM refs a JOIN f.refs b ON a.hash = b.hash AND a.bins = b.bins"), "6");
    EXPECT_NE(run("catalogue info " + v1).out.find("without bins     0\n"), std::string::npos);
    EXPECT_EQ(run("catalogue verify --reanalyse 6 " + v1).status, 0);
    sh("sox " + (old / "ref3.wav").string() + " " + (old / "q3.wav").string() + " trim 0.5 2");
    sh("sox " + (old / "ref5.wav").string() + " " + (old / "q5.wav").string() + " trim 0.5 2");
    std::string renamed = answered_then;
    for (std::size_t at; (at = renamed.find("\"ref6.wav\"")) != std::string::npos;)
        renamed.replace(at, 10, "\"" + (old / "moved" / "ref6.wav").string() + "\"");
    EXPECT_EQ(answer(), untimed(json::parse(renamed)));
    // Nothing more to do the next time.
    const json again = json::parse(run("catalogue add --json " + v1 + " " + old.string()).out);
    EXPECT_EQ(again["bins_filled"], 0);
}

}  // namespace
