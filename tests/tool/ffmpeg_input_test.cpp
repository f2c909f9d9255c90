// The tool's FFmpeg reader on files the ffmpeg program makes from generated WAV files: M4A/AAC,
// FLAC, WAV written to a pipe (no length in its header), the same cut short, and files that are
// not audio.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ffmpeg_input.hpp"

namespace fs = std::filesystem;
namespace ff = cli::ffmpeg;

namespace {

constexpr double kPi = 3.14159265358979323846;
// Channel c carries a sine of kFrequency[c] Hz at half scale, so that swapped or mixed channels
// and a shifted start all show as a large error.
constexpr double kFrequency[] = {440.0, 1250.0};

std::vector<std::int16_t> sines(std::uint32_t rate, std::uint32_t channels, std::size_t frames) {
    std::vector<std::int16_t> s(frames * channels);
    for (std::size_t i = 0; i < frames; ++i)
        for (std::uint32_t c = 0; c < channels; ++c)
            s[i * channels + c] = static_cast<std::int16_t>(std::lrint(16384.0 * std::sin(2 * kPi * kFrequency[c] * double(i) / rate)));
    return s;
}

void put16(std::ofstream &f, std::uint32_t v) { f.put(char(v & 0xff)), f.put(char(v >> 8 & 0xff)); }
void put32(std::ofstream &f, std::uint32_t v) { put16(f, v & 0xffff), put16(f, v >> 16); }

void write_wav(const fs::path &path, std::uint32_t rate, std::uint32_t channels, const std::vector<std::int16_t> &s) {
    std::ofstream f(path, std::ios::binary);
    const std::uint32_t bytes = static_cast<std::uint32_t>(s.size() * 2);
    f.write("RIFF", 4), put32(f, 36 + bytes), f.write("WAVEfmt ", 8), put32(f, 16);
    put16(f, 1), put16(f, channels), put32(f, rate), put32(f, rate * channels * 2), put16(f, channels * 2), put16(f, 16);
    f.write("data", 4), put32(f, bytes);
    f.write(reinterpret_cast<const char *>(s.data()), static_cast<std::streamsize>(bytes));
}

std::string slurp(const fs::path &path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

bool have_ffmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

// Runs the ffmpeg program quietly on `in`, writing `out` with the given output options.
void convert(const fs::path &in, const std::string &options, const fs::path &out) {
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + in.string() + "' " + options + " '" +
                            out.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

struct Decoded {
    bool opened = false;
    std::string error, warning;
    ff::Info info;
    std::vector<float> samples;
    std::size_t frames() const { return info.channels ? samples.size() / info.channels : 0; }
};

// Every frame of `path`, read `block` frames at a time into a buffer of exactly that size.
Decoded decode(const std::string &path, std::size_t block) {
    Decoded d;
    ff::ReaderPtr r = ff::open(path, &d.error);
    if (!r) return d;
    d.opened = true;
    d.info = ff::info(*r);
    std::vector<float> buf(block * d.info.channels);
    for (std::size_t n; (n = ff::read(*r, buf.data(), block, &d.warning)) > 0;) {
        EXPECT_LE(n, block);
        d.samples.insert(d.samples.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n * d.info.channels));
    }
    EXPECT_EQ(ff::read(*r, buf.data(), block, &d.warning), 0u) << "the end stays the end";
    return d;
}

// Standard error while `f` runs, so that a test sees whatever FFmpeg would print on its own.
template <class F>
std::string stderr_of(const fs::path &file, F f) {
    std::fflush(stderr);
    const int saved = dup(2);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2), close(fd);
    f();
    std::fflush(stderr);
    dup2(saved, 2), close(saved);
    return slurp(file);
}

class FfmpegInput : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("nolk-ffmpeg-" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }
    void SetUp() override {
        if (!have_ffmpeg()) GTEST_SKIP() << "the ffmpeg program is not installed";
    }
    static fs::path path(const std::string &name) { return dir_ / name; }
    static inline fs::path dir_;
};

// AAC in M4A at the two usual shapes: the container's length, the samples where they belong.
// FFmpeg skips the encoder's delay (the edit list's start) and the reader cuts the padding at
// the end, so the frames come out exactly as many as the source's; the check allows two AAC
// frames (2048) either way for FFmpeg versions that place the cut otherwise.
TEST_F(FfmpegInput, AacInM4aHasTheSourcesLengthAndSamples) {
    struct Shape {
        std::uint32_t rate, channels;
    };
    for (const Shape shape : {Shape{44100, 2}, Shape{48000, 1}}) {
        SCOPED_TRACE(std::to_string(shape.rate) + " Hz, " + std::to_string(shape.channels) + " channels");
        const std::size_t frames = shape.rate * 5 / 2;
        const auto source = sines(shape.rate, shape.channels, frames);
        const fs::path wav = path("aac-source.wav"), m4a = path("aac.m4a");
        write_wav(wav, shape.rate, shape.channels, source);
        convert(wav, "-c:a aac -b:a 128k", m4a);

        const Decoded d = decode(m4a.string(), 4096);
        ASSERT_TRUE(d.opened) << d.error;
        EXPECT_EQ(d.info.codec, "aac");
        EXPECT_EQ(d.info.sample_rate, shape.rate);
        EXPECT_EQ(d.info.channels, shape.channels);
        EXPECT_EQ(d.info.frames, frames);
        EXPECT_EQ(d.warning, "");
        EXPECT_EQ(d.frames(), d.info.frames) << "no more than the container says";
        EXPECT_NEAR(double(d.frames()), double(frames), 2048.0);

        // The error against the source at no shift, away from the first and last 4096 frames
        // (the codec's ramp in and out): 1024 frames of shift or swapped channels give an error
        // near the signal's own level (0.35).
        const std::size_t n = std::min(frames, d.frames());
        ASSERT_GT(n, 3 * 4096u);
        for (std::uint32_t c = 0; c < shape.channels; ++c) {
            double err = 0, level = 0;
            for (std::size_t i = 4096; i + 4096 < n; ++i) {
                const double want = source[i * shape.channels + c] / 32768.0;
                const double got = d.samples[i * shape.channels + c];
                err += (got - want) * (got - want), level += want * want;
            }
            EXPECT_LT(std::sqrt(err / level), 0.05) << "channel " << c;
        }
    }
}

// The frames are the same bytes whatever block size read() is called with: leftovers of a
// decoded frame wait for the next call.
TEST_F(FfmpegInput, BlockSizeDoesNotChangeTheSamples) {
    const fs::path wav = path("blocks.wav"), m4a = path("blocks.m4a"), flac = path("blocks.flac");
    write_wav(wav, 44100, 2, sines(44100, 2, 44100 * 3 / 2 + 17));
    convert(wav, "-c:a aac", m4a);
    convert(wav, "-c:a flac", flac);
    for (const fs::path &file : {m4a, flac}) {
        SCOPED_TRACE(file.filename().string());
        const Decoded whole = decode(file.string(), 1 << 16);
        ASSERT_TRUE(whole.opened) << whole.error;
        ASSERT_GT(whole.frames(), 44100u);
        for (const std::size_t block : {1, 100, 4096}) {
            const Decoded d = decode(file.string(), block);
            ASSERT_EQ(d.samples.size(), whole.samples.size()) << "block " << block;
            EXPECT_EQ(std::memcmp(d.samples.data(), whole.samples.data(), d.samples.size() * sizeof(float)), 0)
                << "block " << block;
        }
    }
}

// WAV that ffmpeg writes to a pipe has no length in its header: read as a copied file and from
// standard input (a real pipe), it gives exactly the 16-bit samples over 32768.
TEST_F(FfmpegInput, WavFromAPipeGivesTheExactSamples) {
    const std::size_t frames = 48000 + 333;
    const auto source = sines(48000, 2, frames);
    const fs::path wav = path("pipe-source.wav"), piped = path("piped.wav");
    write_wav(wav, 48000, 2, source);
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -i '" + wav.string() +
                            "' -c:a pcm_s16le -f wav pipe:1 | cat > '" + piped.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string bytes = slurp(piped);
    ASSERT_GE(bytes.size(), 8u);
    ASSERT_EQ(bytes.substr(4, 4), std::string(4, '\xff')) << "the fixture must leave its lengths open";

    std::vector<float> want(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) want[i] = static_cast<float>(source[i]) / 32768.0f;

    const Decoded copy = decode(piped.string(), 1000);
    // Standard input from `cat`, so that FFmpeg cannot seek or learn a size.
    Decoded in;
    {
        std::FILE *p = popen(("cat '" + piped.string() + "'").c_str(), "r");
        ASSERT_NE(p, nullptr);
        const int saved = dup(0);
        dup2(fileno(p), 0);
        in = decode("-", 1000);
        dup2(saved, 0), close(saved);
        pclose(p);
    }
    for (const Decoded *d : {&copy, const_cast<const Decoded *>(&in)}) {
        SCOPED_TRACE(d == &copy ? "file" : "standard input");
        ASSERT_TRUE(d->opened) << d->error;
        EXPECT_EQ(d->info.codec, "pcm_s16le");
        EXPECT_EQ(d->info.sample_rate, 48000u);
        EXPECT_EQ(d->info.channels, 2u);
        EXPECT_EQ(d->info.frames, 0u) << "the header does not say";
        EXPECT_EQ(d->warning, "");
        ASSERT_EQ(d->samples.size(), want.size());
        EXPECT_EQ(std::memcmp(d->samples.data(), want.data(), want.size() * sizeof(float)), 0);
    }
}

// A file cut short reads as the intact file's first frames, up to where it ends. FLAC, M4A with
// its index in front, and WAV with a length in its header say so in a warning, as does WAV that
// ends inside a frame. WAV from a pipe cut on a frame boundary has no length to fall short of:
// FFmpeg cannot tell, and the reader gives every frame there is without a word. M4A with its
// index at the end (ffmpeg's default) loses the index and is refused. FFmpeg prints nothing.
TEST_F(FfmpegInput, TruncatedFilesReadUpToTheirEnd) {
    const fs::path wav = path("cut-source.wav");
    write_wav(wav, 44100, 2, sines(44100, 2, 44100 * 2));
    enum class Expect { Warned, Quiet, Refused };
    // WAV is cut after 60% of its bytes, on a frame boundary or one byte into a frame; the others
    // after 60% of their bytes.
    enum class Cut { Bytes, OnFrame, InFrame };
    struct Case {
        const char *name, *options;
        Cut cut;
        Expect expect;
    };
    const char *piped = "-c:a pcm_s16le -f wav pipe:1 | cat >";  // through a pipe into the file
    const Case cases[] = {
        {"cut.flac", "-c:a flac", Cut::Bytes, Expect::Warned},
        {"cut-front.m4a", "-c:a aac -movflags +faststart", Cut::Bytes, Expect::Warned},
        {"cut-end.m4a", "-c:a aac", Cut::Bytes, Expect::Refused},
        {"cut.wav", "-c:a pcm_s16le", Cut::OnFrame, Expect::Warned},
        {"cut-frame-pipe.wav", piped, Cut::OnFrame, Expect::Quiet},
        {"cut-inside-pipe.wav", piped, Cut::InFrame, Expect::Warned},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path intact = path(std::string("intact-") + c.name), cut = path(c.name);
        convert(wav, c.options, intact);
        const Decoded whole = decode(intact.string(), 4096);
        ASSERT_TRUE(whole.opened) << whole.error;
        ASSERT_EQ(whole.warning, "");
        std::size_t size = fs::file_size(intact) * 6 / 10, frames_left = 0;
        if (c.cut != Cut::Bytes) {
            const std::size_t data = slurp(intact).find("data") + 8;  // 16-bit stereo from here on
            size = data + (size - data) / 4 * 4 + (c.cut == Cut::InFrame);
            frames_left = (size - data) / 4;
        }
        fs::copy_file(intact, cut, fs::copy_options::overwrite_existing);
        fs::resize_file(cut, size);

        Decoded d;
        const std::string printed = stderr_of(path("stderr.txt"), [&] { d = decode(cut.string(), 4096); });
        EXPECT_EQ(printed, "");
        if (c.expect == Expect::Refused) {
            EXPECT_FALSE(d.opened);
            EXPECT_EQ(d.error.rfind("not an audio file", 0), 0u) << d.error;
            continue;
        }
        ASSERT_TRUE(d.opened) << d.error;
        if (c.expect == Expect::Warned)
            EXPECT_EQ(d.warning.rfind("truncated: ", 0), 0u) << d.warning;
        else
            EXPECT_EQ(d.warning, "");
        if (c.cut != Cut::Bytes) {
            EXPECT_EQ(d.frames(), frames_left) << "every whole frame in the file";
        } else {
            EXPECT_GT(d.frames(), whole.frames() / 2);
            EXPECT_LT(d.frames(), whole.frames() * 6 / 10 + 2048);
        }
        ASSERT_LE(d.samples.size(), whole.samples.size());
        EXPECT_EQ(std::memcmp(d.samples.data(), whole.samples.data(), d.samples.size() * sizeof(float)), 0)
            << "the frames before the cut are the intact file's";
    }
}

// What is not audio is refused with a one-line reason, and FFmpeg prints nothing of it.
TEST_F(FfmpegInput, RefusesWhatIsNotAudio) {
    std::ofstream(path("notes.txt")) << "frames and channels\nnothing here is audio\n";
    std::ofstream(path("empty.wav")).flush();
    fs::create_directories(path("folder.m4a"));
    struct Case {
        const char *name, *error;
    };
    for (const Case c : {Case{"notes.txt", "not an audio file"}, Case{"empty.wav", "empty file"},
                         Case{"missing.wav", "cannot open: No such file or directory"},
                         Case{"folder.m4a", "cannot open: Is a directory"}}) {
        SCOPED_TRACE(c.name);
        std::string error = "unset";
        ff::ReaderPtr r;
        const std::string printed = stderr_of(path("stderr.txt"), [&] { r = ff::open(path(c.name).string(), &error); });
        EXPECT_EQ(r, nullptr);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(printed, "");
    }
}

}  // namespace
