// The nolk-audio tool run as a process on generated files.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// NOLK_TOOL is not defined in this file, so it has to come from the build.
const std::string kTool = NOLK_TOOL;

struct Ran {
    int status;
    std::string out, err;
};

Ran run(const std::string &args) {
    // The file is named by process id so that test processes running at once do not share it, and
    // `2>` truncates it on each run.
    static const fs::path errfile = fs::temp_directory_path() / ("nolk-cli-err-" + std::to_string(getpid()));
    const std::string cmd = kTool + " " + args + " 2>" + errfile.string();
    FILE *p = popen(cmd.c_str(), "r");
    Ran r{-1, {}, {}};
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    const int st = pclose(p);
    // A tool ended by a signal reports -1.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::ifstream e(errfile);
    r.err.assign(std::istreambuf_iterator<char>(e), {});
    return r;
}

// ASSERT_EQ returns only from sh, so a failed command fails the test while the caller keeps going.
void sh(const std::string &cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// References ref1..ref5 (20 s of voices each) and a broken file in refs/; queries cut from them.
class Cli : public testing::Test {
protected:
    static inline fs::path dir;
    // Runs once for the whole suite. ref5 goes into refs/more, which is how a test passing --ref
    // refs expects five references to be found through the subdirectory.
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
        // Starts 102400 samples in, which is 50 hops.
        sh("sox " + r + "/ref2.wav -b 24 " + d + "/q2.flac trim 102400s 264600s");
        // These queries are given in seconds: ref5 from 4 s for 6 s resampled, ref1 from 3 s for 8
        // s as MP3.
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
    // The 32-bit mono reference is expected as 882000 frames, which makes the raw dump 4 bytes per
    // frame.
    EXPECT_EQ(j["frames"], 20 * 44100);

    ASSERT_EQ(run("decode " + p("refs/ref1.wav") + " --raw " + p("raw.pcm")).status, 0);
    EXPECT_EQ(fs::file_size(p("raw.pcm")), 4u * 20 * 44100);

    const Ran s = run("signature --json " + p("refs/ref1.wav") + " " + p("q2.flac") + " -o " + dir.string());
    ASSERT_EQ(s.status, 0) << s.err;
    const json sj = json::parse(s.out);
    ASSERT_EQ(sj.size(), 2u);
    // (882000 - 4096) / 2048 + 1 = 429 analysis frames.
    EXPECT_EQ(sj[0]["frames"], (20 * 44100 - 4096) / 2048 + 1);
    EXPECT_GT(sj[0]["peaks"].get<int>(), 100);
    // The signature file holds a 16-byte header plus 6 bytes per peak, named after the input
    // inside the -o directory.
    EXPECT_EQ(fs::file_size(p("ref1.wav.sig")), 16u + 6 * sj[0]["peaks"].get<std::size_t>());
    EXPECT_NE(run("signature " + p("refs/ref1.wav")).out.find("band mask"), std::string::npos);
}

TEST_F(Cli, BrokenFileIsNamedAndTheRestMatched) {
    const Ran m = run("match --json --ref " + p("refs") + " " + p("q3.wav") + " " + p("q2.flac") + " " + p("q5-48k.wav") + " " +
                      p("q1.mp3"));
    // Status 1 reports the failed reference, yet the JSON still answers all four queries against
    // the five readable references.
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
    // The offset is query frame minus reference frame: q3 starts 100 hops into ref3, and q2 starts
    // 50 hops into ref2.
    EXPECT_EQ(j["queries"][0]["matches"][0]["offset_frames"], -100);
    EXPECT_EQ(j["queries"][1]["matches"][0]["offset_frames"], -50);
}

// The same references and query under one and three jobs must rank identically. With --top 0, all
// five references are expected to be listed.
TEST_F(Cli, JobsGiveTheSameRanking) {
    const std::string refs = " --ref " + p("refs/ref1.wav") + " --ref " + p("refs/ref2.wav") + " --ref " + p("refs/ref3.wav") +
                             " --ref " + p("refs/ref4.wav") + " --ref " + p("refs/more") + " --top 0 " + p("q3.wav");
    const json one = json::parse(run("match --json --jobs 1" + refs).out);
    const json three = json::parse(run("match --json --jobs 3" + refs).out);
    EXPECT_EQ(one["queries"][0]["matches"], three["queries"][0]["matches"]);
    EXPECT_EQ(one["queries"][0]["matches"].size(), 5u);
}

TEST_F(Cli, NotInTheCatalogueIsNoMatch) {
    ASSERT_EQ(run("voices --seed 77 --seconds 8 -o " + p("other.wav")).status, 0);
    // The seed-77 voices are absent from this catalogue of ref5 and ref1.
    const json j = json::parse(run("match --json --ref " + p("refs/more") + " --ref " + p("refs/ref1.wav") + " " + p("other.wav")).out);
    EXPECT_EQ(j["queries"][0]["verdict"], "no match");
}

TEST_F(Cli, ExitCodesAndHelp) {
    // Usage errors exit 2, help exits 0, and a per-file failure exits 1.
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

}  // namespace
