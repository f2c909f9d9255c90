// Writes the seed corpus of every fuzz target: WAV files of every encoding and layout, PCM with
// channel prefixes, builder sequences and voices arguments. Nothing is downloaded.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "peaks.hpp"
#include "reference.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using namespace support;

namespace {

void write(const fs::path &dir, const std::string &name, const Bytes &b) {
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), b.size());
}

Bytes le16(std::uint16_t v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}; }

Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_corpus DIR\n");
        return 2;
    }
    const fs::path root = argv[1];
    const std::size_t frames = 4096 + 2048 * 2;  // three analysis frames
    int n = 0;
    for (std::uint16_t ch : {1, 2, 3}) {
        const auto s = noise(frames * ch, 1 << 30, ch);
        std::vector<std::int32_t> s8, s16, s24;
        std::vector<float> f32;
        std::vector<double> f64;
        for (auto x : s) {
            s8.push_back(x >> 24), s16.push_back(x >> 16), s24.push_back(x >> 8);
            f32.push_back(static_cast<float>(x / 2147483648.0));
            f64.push_back(x / 2147483648.0);
        }
        const std::vector<Bytes> files = {
            wav_file(1, ch, 44100, 8, pcm_data(s8, 8)),       wav_file(1, ch, 44100, 16, pcm_data(s16, 16)),
            wav_file(1, ch, 44100, 24, pcm_data(s24, 24)),    wav_file(1, ch, 44100, 32, pcm_data(s, 32)),
            wav_file(3, ch, 44100, 32, float_data(f32)),      wav_file(3, ch, 44100, 64, float_data(f64)),
            wav_file(1, ch, 48000, 16, pcm_data(s16, 16)),
        };
        for (const Bytes &f : files) {
            const std::string name = "wav" + std::to_string(n++);
            write(root / "decode_wav", name, f);
            write(root / "signature_wav", name, f);
            write(root / "wav_refusal", name, f);
        }
        write(root / "signature_pcm", "pcm" + std::to_string(ch), cat(le16(ch), le_bytes(s)));
    }
    // Layouts: data before fmt, junk and odd chunks, extensible fmt, truncations.
    const Bytes fmt = chunk("fmt ", fmt_payload(1, 1, 44100, 16));
    const Bytes data = chunk("data", pcm_data(tone(frames, 100, 20000), 16));
    const std::vector<Bytes> layouts = {
        riff({data, fmt}),
        riff({chunk("LIST", Bytes(7, 'x')), fmt, chunk("junk", Bytes(3, 1)), data}),
        riff({chunk("fmt ", cat(fmt_payload(0xfffe, 1, 44100, 16), Bytes(24, 0))), data}),
        riff({fmt, chunk("data", Bytes(100, 0), true, 1 << 20)}),
        riff({fmt}),
        Bytes(11, 'R'),
    };
    for (const Bytes &f : layouts) {
        const std::string name = "layout" + std::to_string(n++);
        write(root / "decode_wav", name, f);
        write(root / "signature_wav", name, f);
        write(root / "wav_refusal", name, f);
    }
    // Builder sequences: channels, then length-prefixed pieces (lengths in samples).
    const auto piece = [](const std::vector<std::int32_t> &s) { return cat(le16(static_cast<std::uint16_t>(s.size())), le_bytes(s)); };
    const auto ref = tone(frames, 77.3, 1e8), other = noise(frames, 1 << 28, 9);
    const std::vector<std::int32_t> query(ref.begin() + 2048, ref.end());
    write(root / "index_sequence", "two-refs", cat(cat(cat(Bytes{0}, piece(ref)), piece(other)), piece(query)));
    write(root / "index_sequence", "empty-ref", cat(cat(Bytes{0}, piece({})), piece(query)));
    // Stored signatures: streams of real analyses, an empty one, and frames near 2^32.
    const auto stream = [](const peaks::Signature &s) {
        const bytes::Buffer b = reference::signature_stream(s);
        return Bytes(b.begin(), b.end());
    };
    for (const auto &audio : {ref, other, reference::voices_samples(3, 2048 * 40)})
        write(root / "index_add_signature", "analysed" + std::to_string(n++), stream(*peaks::signature(audio, 1)));
    write(root / "index_add_signature", "empty", stream(peaks::Signature{}));
    write(root / "index_add_signature", "far-frames",
          stream(peaks::Signature{{{0, 3}, {0, 58}, {4294967290u, 0}, {4294967294u, 12}}, 4294967295u}));
    for (std::uint64_t seed : {0ull, 7ull, 0xffffffffffffffffull}) {
        Bytes v(8);
        for (int i = 0; i < 8; ++i) v[i] = static_cast<std::uint8_t>(seed >> (8 * i));
        write(root / "voices", "seed" + std::to_string(n++), cat(v, le16(seed == 7 ? 6000 : 2048)));
    }
    // Engine queries (tolerance in tenths of a percent, channels, PCM): excerpts of the fuzz
    // catalogue's references (voices 30 to 33), at its own speed and stretched; timelines
    // (channels, window, hop, gap, piece seed, PCM) over its references (voices 40 to 42).
    const auto excerpt = [](std::uint64_t seed, std::size_t from, std::size_t n) {
        const auto v = reference::voices_samples(seed, from + n);
        return std::vector<std::int32_t>(v.begin() + static_cast<std::ptrdiff_t>(from), v.end());
    };
    write(root / "identify", "excerpt", cat(Bytes{0, 1}, le_bytes(excerpt(31, 20000, 12000))));
    write(root / "identify", "excerpt-3pc", cat(Bytes{30, 1}, le_bytes(excerpt(32, 9000, 14000))));
    std::vector<std::int32_t> stereo;
    for (const auto x : excerpt(30, 4000, 6000)) stereo.push_back(x), stereo.push_back(x / 3);
    write(root / "identify", "stereo-10pc", cat(Bytes{100, 2}, le_bytes(stereo)));
    write(root / "identify", "signature", cat(Bytes{0, 0}, stream(*peaks::signature(excerpt(33, 0, 12000), 1))));
    write(root / "timeline", "two-refs", cat(Bytes{0, 10, 5, 3, 7}, cat(le_bytes(excerpt(40, 0, 30000)), le_bytes(excerpt(42, 5000, 30000)))));
    write(root / "timeline", "noise", cat(Bytes{1, 3, 1, 0, 0}, le_bytes(noise(16000, 1 << 28, 4))));
    // Duplicates (tolerance in tenths of a percent, minimum frames, PCM): a cut and a whole copy
    // of one of the fixed references (voices 50, 3 s), then noise.
    write(root / "duplicates", "cut", cat(Bytes{0, 10}, le_bytes(excerpt(50, 30000, 102300))));
    write(root / "duplicates", "whole-1pc", cat(Bytes{10, 5}, le_bytes(excerpt(50, 0, 132300))));
    write(root / "duplicates", "noise", cat(Bytes{3, 0}, le_bytes(noise(40000, 1 << 28, 9))));
    // Fine signatures (two bytes of signature length, the signature stream, the bins stream): of
    // analysed audio, empty, and with a bin pushed into the next band.
    const auto fine_input = [&](const peaks::FineSignature &f) {
        const Bytes sig = stream(f.signature);
        const bytes::Buffer b = reference::bins_stream(f.bins);
        return cat(cat(Bytes{static_cast<std::uint8_t>(sig.size() >> 8), static_cast<std::uint8_t>(sig.size())}, sig), Bytes(b.begin(), b.end()));
    };
    const auto fine_of = [](const std::vector<std::int32_t> &s) {
        const std::int32_t *p = s.data();
        return peaks::fine_signature_from_reader(s.size(), 1, [p](std::uint64_t i) { return p[i]; });
    };
    write(root / "search", "voices", fine_input(fine_of(excerpt(34, 0, 30000))));
    write(root / "search", "tone", fine_input(fine_of(ref)));
    write(root / "search", "empty", fine_input(peaks::FineSignature{}));
    {
        auto f = fine_of(excerpt(35, 0, 20000));
        if (!f.bins.empty()) f.bins[0] = static_cast<std::uint16_t>(f.bins[0] + 8);
        write(root / "search", "bin-outside-band", fine_input(f));
    }
    std::printf("seed corpus written to %s\n", root.c_str());
    return 0;
}
