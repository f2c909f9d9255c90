// The tool's reading path: files read in blocks and analysed chunk by chunk give the stream of
// one library call over the whole decoded file, with the file's content hash read on the way,
// and a long file needs no more working memory than a short one.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "input.hpp"
#include "ffmpeg_input.hpp"
#include "counting_new.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

class Input : public ::testing::Test {
protected:
    void SetUp() override {
        cli::ffmpeg::use_module(NOLK_FFMPEG_MODULE_PATH);
        dir_ = fs::temp_directory_path() / ("nolk-input-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

void write(const fs::path &p, const Bytes &b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}
Bytes slurp(const fs::path &p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// A file libsndfile writes (FLAC, or WAV at a rate the library does not take).
void write_sndfile(const fs::path &p, int format, int rate, int channels, const std::vector<std::int32_t> &samples) {
    SF_INFO info{};
    info.samplerate = rate, info.channels = channels, info.format = format;
    SNDFILE *f = sf_open(p.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    sf_writef_int(f, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
    sf_close(f);
}

// The stream of one library call over the whole file, decoded whole by the tool's older path.
Bytes whole_file_signature(const Bytes &file) {
    std::uint8_t *p = nullptr;
    std::size_t n = 0;
    std::int32_t status;
    if (cli::looks_like_wav(file) && nolk_audio_signature_wav(file.data(), file.size(), &p, &n) == NOLK_AUDIO_OK) {
        // 44.1 kHz WAV: the library reads it itself.
    } else {
        auto pcm = cli::decode_pcm(file);
        EXPECT_TRUE(pcm.ok()) << pcm.error;
        status = nolk_audio_signature_pcm(cli::input(pcm.value.bytes), pcm.value.bytes.size(), pcm.value.channels, &p, &n);
        EXPECT_EQ(status, NOLK_AUDIO_OK);
    }
    Bytes out(p, p + n);
    nolk_audio_free(p, n);
    return out;
}

// The bins stream of one fine-signature call over the whole decoded file, whose signature must be
// `signature` (the plain call's).
Bytes whole_file_bins(const Bytes &file, const Bytes &signature) {
    std::uint8_t *p = nullptr, *b = nullptr;
    std::size_t n = 0, bn = 0;
    if (!(cli::looks_like_wav(file) && nolk_audio_fine_signature_wav(file.data(), file.size(), &p, &n, &b, &bn) == NOLK_AUDIO_OK)) {
        auto pcm = cli::decode_pcm(file);
        EXPECT_TRUE(pcm.ok()) << pcm.error;
        EXPECT_EQ(nolk_audio_fine_signature_pcm(cli::input(pcm.value.bytes), pcm.value.bytes.size(), pcm.value.channels, &p, &n, &b, &bn),
                  NOLK_AUDIO_OK);
    }
    EXPECT_EQ(Bytes(p, p + n), signature);
    Bytes out(b, b + bn);
    nolk_audio_free(p, n), nolk_audio_free(b, bn);
    return out;
}

// Long enough for several chunks of every layout below, and not a whole number of them.
constexpr std::size_t kFrames = 44100 * 23 + 1234;

TEST_F(Input, BlocksGiveTheWholeFileSignatureAndHash) {
    const std::vector<std::int32_t> voices = cli::voices_samples(5, kFrames);
    std::vector<std::int32_t> stereo16(2 * kFrames), mono24(kFrames);
    const std::vector<std::int32_t> noise = support::noise(kFrames, 1 << 12, 9);
    for (std::size_t i = 0; i < kFrames; ++i) {
        stereo16[2 * i] = voices[i] >> 16, stereo16[2 * i + 1] = (voices[i] >> 17) + noise[i];
        mono24[i] = voices[i] >> 8;
    }
    std::vector<std::int32_t> stereo32(stereo16.size());
    for (std::size_t i = 0; i < stereo16.size(); ++i) stereo32[i] = stereo16[i] * 65536;
    std::vector<float> floats(kFrames);
    for (std::size_t i = 0; i < kFrames; ++i) floats[i] = static_cast<float>(voices[i] / 2147483648.0);

    const std::vector<std::pair<std::string, Bytes>> wavs = {
        {"16-bit stereo", support::wav_file(1, 2, 44100, 16, support::pcm_data(stereo16, 16))},
        {"24-bit mono", support::wav_file(1, 1, 44100, 24, support::pcm_data(mono24, 24))},
        {"float", support::wav_file(3, 1, 44100, 32, support::float_data(floats))},
        // Chunks around the data, and a data chunk that ends in half a sample frame.
        {"tagged", support::riff({support::chunk("LIST", Bytes(33, 'x')), support::chunk("fmt ", support::fmt_payload(1, 2, 44100, 16)),
                                  support::chunk("data", [&] {
                                      Bytes d = support::pcm_data(stereo16, 16);
                                      d.resize(d.size() - 2);
                                      return d;
                                  }()),
                                  support::chunk("id3 ", Bytes(5, 'y'))})},
        {"too short for a frame", support::wav_file(1, 1, 44100, 16, support::pcm_data(std::vector<std::int32_t>(4000, 7), 16))},
    };
    std::vector<fs::path> files;
    for (const auto &[name, bytes] : wavs) write(files.emplace_back(dir_ / (name + ".wav")), bytes);
    write_sndfile(files.emplace_back(dir_ / "stereo.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 2, stereo32);
    write_sndfile(files.emplace_back(dir_ / "48k.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000, 1, std::vector<std::int32_t>(voices.begin(), voices.end()));
    write_sndfile(files.emplace_back(dir_ / "22k.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22050, 2, stereo32);

    for (const fs::path &f : files) {
        const Bytes bytes = slurp(f);
        const Bytes expect = whole_file_signature(bytes);
        const Bytes expect_bins = whole_file_bins(bytes, expect);
        for (unsigned jobs : {1u, 2u, 3u}) {
            std::optional<std::uint64_t> hash;
            auto a = cli::analyse_file(f, jobs, &hash);
            ASSERT_TRUE(a.ok()) << f << ": " << a.error;
            EXPECT_EQ(a.value.signature, expect) << f << " on " << jobs << " threads";
            EXPECT_EQ(a.value.bins, expect_bins) << f << " on " << jobs << " threads";
            ASSERT_TRUE(hash.has_value());
            EXPECT_EQ(*hash, XXH3_64bits(bytes.data(), bytes.size())) << f;
        }
        auto in_memory = cli::analyse(bytes, 2);
        ASSERT_TRUE(in_memory.ok()) << in_memory.error;
        EXPECT_EQ(in_memory.value.signature, expect) << f << " from memory";
        EXPECT_EQ(in_memory.value.bins, expect_bins) << f << " from memory";
    }
    // The comparison is between signatures with peaks.
    NolkAudioSignatureStream s{};
    const Bytes flac = whole_file_signature(slurp(dir_ / "48k.flac"));
    ASSERT_EQ(nolk_audio_read_signature_stream(flac.data(), flac.size(), &s), 0);
    EXPECT_GT(s.peak_count, 500u);
}

TEST_F(Input, FilesThatAreNotAudioSayWhy) {
    write(dir_ / "notes.txt", Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
    write(dir_ / "empty.wav", {});
    Bytes bad_fmt = support::wav_file(1, 1, 44100, 16, support::pcm_data(std::vector<std::int32_t>(10000, 1), 16));
    bad_fmt[32] = 3;  // block_align
    write(dir_ / "bad_fmt.wav", bad_fmt);
    struct Case {
        const char *file;
        std::string error;
        bool hashed;
    };
    for (const Case &c : {Case{"notes.txt", "Format not recognised", true},
                          Case{"empty.wav", "", true},
                          Case{"bad_fmt.wav", "bad value: block_align", true},
                          Case{"missing.wav", "cannot open: No such file or directory", false}}) {
        std::optional<std::uint64_t> hash;
        auto a = cli::analyse_file(dir_ / c.file, 1, &hash);
        ASSERT_FALSE(a.ok()) << c.file;
        EXPECT_NE(a.error.find(c.error), std::string::npos) << c.file << ": " << a.error;
        EXPECT_EQ(hash.has_value(), c.hashed) << c.file;
    }
    auto dir = cli::analyse_file(dir_, 1);
    EXPECT_EQ(dir.error, "not a regular file");
}

// A WAV file cut short, or written to a pipe with no length: read up to where it ends, as the
// same samples in a whole file would be, with a warning.
TEST_F(Input, TruncatedWavIsReadToItsEndWithAWarning) {
    const std::vector<std::int32_t> voices = cli::voices_samples(2, 44100 * 8);
    std::vector<std::int32_t> s16(voices.size());
    for (std::size_t i = 0; i < s16.size(); ++i) s16[i] = voices[i] >> 16;
    Bytes whole = support::wav_file(1, 1, 44100, 16, support::pcm_data(s16, 16));
    Bytes cut(whole.begin(), whole.end() - 2 * 44100);  // one second short
    write(dir_ / "cut.wav", cut);
    Bytes shorter = support::wav_file(1, 1, 44100, 16, support::pcm_data(std::vector<std::int32_t>(s16.begin(), s16.end() - 44100), 16));
    auto a = cli::analyse_file(dir_ / "cut.wav", 2);
    ASSERT_TRUE(a.ok()) << a.error;
    EXPECT_EQ(a.value.warning.rfind("truncated: ", 0), 0u) << a.value.warning;
    EXPECT_EQ(a.value.signature, whole_file_signature(shorter));
    EXPECT_EQ(a.value.bins, whole_file_bins(shorter, a.value.signature));
}

// M4A/AAC, which libsndfile does not read, and standard input go through FFmpeg; a WAV file
// from a pipe gives the signature of the same file on disk.
TEST_F(Input, WhatLibsndfileCannotReadGoesThroughFfmpeg) {
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffmpeg";
    const std::vector<std::int32_t> voices = cli::voices_samples(6, 44100 * 12);
    std::vector<std::int32_t> stereo(2 * voices.size());
    for (std::size_t i = 0; i < voices.size(); ++i) stereo[2 * i] = voices[i] >> 16, stereo[2 * i + 1] = voices[i] >> 17;
    const Bytes wav = support::wav_file(1, 2, 44100, 16, support::pcm_data(stereo, 16));
    write(dir_ / "song.wav", wav);
    const std::string in = (dir_ / "song.wav").string();
    ASSERT_EQ(std::system(("ffmpeg -loglevel error -y -i " + in + " -c:a aac -b:a 128k " + (dir_ / "song.m4a").string()).c_str()), 0);

    auto m4a = cli::analyse_file(dir_ / "song.m4a", 2);
    ASSERT_TRUE(m4a.ok()) << m4a.error;
    EXPECT_EQ(m4a.value.source.reader, "ffmpeg");
    EXPECT_EQ(m4a.value.source.channels, 2u);
    auto pcm = cli::load_pcm(dir_ / "song.m4a");
    ASSERT_TRUE(pcm.ok()) << pcm.error;
    std::uint8_t *p = nullptr;
    std::size_t n = 0;
    ASSERT_EQ(nolk_audio_signature_pcm(cli::input(pcm.value.bytes), pcm.value.bytes.size(), 2, &p, &n), NOLK_AUDIO_OK);
    EXPECT_EQ(m4a.value.signature, Bytes(p, p + n));
    nolk_audio_free(p, n);
    std::uint8_t *b = nullptr;
    std::size_t bn = 0;
    ASSERT_EQ(nolk_audio_fine_signature_pcm(cli::input(pcm.value.bytes), pcm.value.bytes.size(), 2, &p, &n, &b, &bn), NOLK_AUDIO_OK);
    EXPECT_EQ(m4a.value.bins, Bytes(b, b + bn));
    nolk_audio_free(p, n), nolk_audio_free(b, bn);

    // Standard input: the process's own, replaced by the file for the call.
    const auto from_stdin = [&](const fs::path &f) {
        std::fflush(stdin);
        const int saved = ::dup(0);
        EXPECT_NE(std::freopen(f.c_str(), "rb", stdin), nullptr);
        auto got = cli::analyse_file("-", 1);
        ::dup2(saved, 0), ::close(saved);
        return got;
    };
    ASSERT_EQ(std::system(("ffmpeg -loglevel error -y -i " + in + " -f wav pipe:1 > " + (dir_ / "piped.wav").string()).c_str()), 0);
    for (const char *f : {"song.wav", "piped.wav"}) {
        auto got = from_stdin(dir_ / f);
        ASSERT_TRUE(got.ok()) << f << ": " << got.error;
        EXPECT_EQ(got.value.signature, whole_file_signature(wav)) << f << " from standard input";
        EXPECT_EQ(got.value.bins, whole_file_bins(wav, got.value.signature)) << f << " from standard input";
    }
    auto piped = cli::analyse_file(dir_ / "piped.wav", 2);
    ASSERT_TRUE(piped.ok()) << piped.error;
    EXPECT_EQ(piped.value.signature, whole_file_signature(wav));
}

// An hour of 16-bit stereo (a sparse file: only what is read costs) and ten minutes of noise,
// whose peaks are what grows: the working memory beside them stays under 8 MiB.
TEST_F(Input, AnHourInBoundedMemory) {
    const std::uint64_t frames = 3600ull * 44100;
    Bytes head = support::riff({support::chunk("fmt ", support::fmt_payload(1, 2, 44100, 16))});
    support::put_id(head, "data");
    support::put32(head, static_cast<std::uint32_t>(frames * 4));
    write(dir_ / "hour.wav", head);
    fs::resize_file(dir_ / "hour.wav", head.size() + frames * 4);

    const std::vector<std::int32_t> noise = support::noise(2 * 44100 * 600, 1 << 14, 3);
    write(dir_ / "noise.wav", support::wav_file(1, 2, 44100, 16, support::pcm_data(noise, 16)));

    for (const char *file : {"hour.wav", "noise.wav"})
        for (unsigned jobs : {1u, 2u}) {
            const std::size_t before = g_live;
            g_peak = before;
            auto a = cli::analyse_file(dir_ / file, jobs);
            ASSERT_TRUE(a.ok()) << a.error;
            const std::size_t working = g_peak - before - a.value.signature.size() - a.value.bins.size();
            EXPECT_LT(working, std::size_t{8} << 20) << file << " on " << jobs << " threads";
            std::printf("%s on %u threads: %.2f MiB beside %zu bytes of signature and %zu of bins\n", file, jobs, working / 1048576.0,
                        a.value.signature.size(), a.value.bins.size());
        }
}

}  // namespace
