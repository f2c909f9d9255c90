// Runs the real-music evaluation's queries against its catalogue and writes what the match
// engine's identify stream says about each of them, for bench/music/analyse.py to judge every
// verdict rule on.
//
//   nolk_music_evaluate [--fine] [--no-speed-tries] SELECTION OUT_DIR
//
// SELECTION (from bench/music/run.sh) lists recordings, tab-separated: role (ref: in the
// catalogue; neg: kept out, its excerpts are negatives and it is the other recording of the
// mixes; clip: a short sound kept out, played whole as a negative), package, version, file,
// licence. Queries are cut, distorted and written as WAV in OUT_DIR/tmp, encoded with lame and
// opusenc and changed in rate or speed with sox, then read back the way the tool reads files
// (tools/common/input.cpp). Written to OUT_DIR:
//   refs.tsv     id, package, version, file, licence, seconds, frames
//   queries.tsv  query, kind, seconds, source (reference id, -1 for a negative), expected offset
//                (frames; at the middle of the query for a speed change), query frames, peaks
//   matches.tsv  query, id, offset, votes, total votes, runner-up (the local runner-up): every
//                record of the identify stream (one try), every reference
//   speed_tries.tsv    query, factor, frames, peaks, stretch seconds, match seconds: every query
//                      matched again stretched by each factor of stretch_factors() (0.97 to 1.03
//                      in steps of 0.5 %, as `match --speed-tolerance` stretches it), and the
//                      plain match as factor 1 (its stretch seconds: decoding the samples once
//                      for the copies), timed side by side
//   speed_matches.tsv  query, factor, id, offset, votes, total votes, runner-up: those tries'
//                      records
// With --fine, also the fine signature (nolk_audio_fine_signature_pcm: the signature and its
// bins) of exactly the PCM each reference and each query is analysed from, for the scale
// benchmark (bench/scale) to build catalogues of any size without redoing the audio work:
//   fine/refs.fine, fine/queries.fine  one record per reference (by id) and per query (by
//                      number), in order: u32 id, u32 signature length, the signature stream,
//                      u32 bins length, the bins stream (lengths little-endian); written to
//                      .tmp files and renamed at the end
// --no-speed-tries leaves out the tries at the stretch factors (and their two files): the
// other outputs are unchanged.
// Matching is reference by reference (a reference's record does not depend on the others), so
// the analysis gets catalogues of any size by keeping the records of their references.
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "input.hpp"
#include "streams.hpp"
#include "tries.hpp"

using namespace cli;

namespace {

constexpr std::size_t kRate = NOLK_AUDIO_SAMPLE_RATE;

struct Recording {
    std::string role, package, version, file, licence;
    std::vector<std::int32_t> mono;  // 44.1 kHz
};

std::vector<std::int32_t> to_mono(const Pcm &p) {
    const std::size_t n = p.bytes.size() / NOLK_AUDIO_SAMPLE_SIZE;
    std::vector<std::int32_t> s(n);
    nolk_audio_pcm_to_samples(p.bytes.data(), n, s.data());
    const std::size_t c = std::max<std::uint32_t>(p.channels, 1);
    std::vector<std::int32_t> m(n / c);
    for (std::size_t i = 0; i < m.size(); ++i) {
        std::int64_t sum = 0;
        for (std::size_t k = 0; k < c; ++k) sum += s[i * c + k];
        m[i] = static_cast<std::int32_t>(sum / std::int64_t(c));
    }
    return m;
}

bool load_mono(const std::string &path, std::vector<std::int32_t> *out) {
    auto p = load_pcm(path);
    if (!p.ok()) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), p.error.c_str());
        return false;
    }
    *out = to_mono(p.value);
    return true;
}

// The records of one try of the PCM (no speed tolerance), as the identify stream gives them.
Identified identify_once(const NolkAudioIndex *index, const std::vector<std::uint8_t> &pcm) {
    NolkAudioQuery *q = nullptr;
    if (nolk_audio_query_pcm(input(pcm), pcm.size(), 1, 0.0, &q) != NOLK_AUDIO_OK) return {};
    const QueryHandle held(q);
    std::int32_t status;
    const Output o = take(&status, [&](auto p, auto n) { return nolk_audio_identify(q, index, nullptr, 0, p, n); });
    return status == NOLK_AUDIO_OK ? identified_of(std::span<const std::uint8_t>(o.data(), o.size())) : Identified{};
}

bool write_wav(const std::string &path, const std::vector<std::int32_t> &s) {
    SF_INFO info{};
    info.samplerate = kRate, info.channels = 1, info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) return false;
    const bool ok = sf_write_int(f, s.data(), sf_count_t(s.size())) == sf_count_t(s.size());
    sf_close(f);
    return ok;
}

double rms(const std::vector<std::int32_t> &s) {
    double e = 0;
    for (auto x : s) e += double(x) * x;
    return std::sqrt(e / double(std::max<std::size_t>(s.size(), 1)));
}

std::int32_t clip(double x) { return static_cast<std::int32_t>(std::clamp(x, -2147483648.0, 2147483647.0)); }

// White noise at snr_db below the signal (at an absolute level for silence).
void add_noise(std::vector<std::int32_t> &s, double snr_db, std::mt19937_64 &rng) {
    const double level = rms(s);
    std::normal_distribution<double> g(0, (level > 0 ? level : 3e8) / std::pow(10.0, snr_db / 20.0));
    for (auto &x : s) x = clip(x + g(rng));
}

// The other recording scaled to gain_db relative to s (by RMS), added.
void mix(std::vector<std::int32_t> &s, const std::vector<std::int32_t> &o, std::size_t from, double gain_db) {
    std::vector<std::int32_t> part(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) part[i] = o[(from + i) % o.size()];
    const double a = rms(s), b = rms(part);
    const double k = b > 0 ? a / b * std::pow(10.0, gain_db / 20.0) : 0;
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = clip(0.5 * (s[i] + k * part[i]));
}

std::string quote(const std::string &s) { return "'" + s + "'"; }

bool run(const std::string &cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) == 0) return true;
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    return false;
}

// The query as a file that went through `kind`'s coding, read back as the tool reads it.
bool through_file(const std::string &tmp, const std::string &kind, const std::vector<std::int32_t> &s,
                  std::vector<std::int32_t> *out) {
    const std::string wav = tmp + "/q.wav", back = tmp + "/back.wav";
    if (!write_wav(wav, s)) return false;
    std::string read = wav;
    if (kind == "mp3 32 kbit/s") {
        if (!run("lame --quiet -b 32 " + quote(wav) + " " + quote(tmp + "/q.mp3")) ||
            !run("lame --quiet --decode " + quote(tmp + "/q.mp3") + " " + quote(back)))
            return false;
        read = back;
    } else if (kind == "opus 16 kbit/s") {
        if (!run("opusenc --quiet --bitrate 16 " + quote(wav) + " " + quote(tmp + "/q.opus")) ||
            !run("opusdec --quiet " + quote(tmp + "/q.opus") + " " + quote(back)))
            return false;
        read = back;  // 48 kHz, resampled on reading
    } else if (kind == "resampled 22.05 kHz" || kind == "resampled 11.025 kHz") {
        if (!run("sox " + quote(wav) + " -r " + (kind == "resampled 22.05 kHz" ? "22050 " : "11025 ") + quote(back)))
            return false;
        read = back;
    } else if (kind.rfind("speed ", 0) == 0) {
        if (!run("sox " + quote(wav) + " " + quote(back) + " speed " + kind.substr(6))) return false;
        read = back;
    }
    return load_mono(read, out);
}

// The stretch factors every query is tried at besides 1: any speed-tolerant set of factors within
// 3 % is a subset, judged by analyse.py.
std::vector<double> stretch_factors() {
    std::vector<double> f;
    for (int k = -6; k <= 6; ++k)
        if (k != 0) f.push_back(1.0 + 0.005 * k);
    return f;
}

double speed_of(const std::string &kind) { return kind.rfind("speed ", 0) == 0 ? std::stod(kind.substr(6)) : 1.0; }

// The packed fine signatures of --fine: one record per reference or query.
struct FineFile {
    std::FILE *f = nullptr;
    std::string path;
    bool open(const std::string &p) {
        path = p;
        f = std::fopen((p + ".tmp").c_str(), "wb");
        return f != nullptr;
    }
    static bool le32(std::FILE *f, std::uint32_t v) {
        const std::uint8_t b[4] = {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
        return std::fwrite(b, 1, 4, f) == 4;
    }
    // The fine signature of the mono PCM, under `id`.
    bool add(std::uint32_t id, const std::vector<std::uint8_t> &pcm) {
        std::uint8_t *sig = nullptr, *bins = nullptr;
        std::size_t sig_len = 0, bins_len = 0;
        if (nolk_audio_fine_signature_pcm(input(pcm), pcm.size(), 1, &sig, &sig_len, &bins, &bins_len) != NOLK_AUDIO_OK)
            return false;
        const bool ok = le32(f, id) && le32(f, std::uint32_t(sig_len)) && std::fwrite(sig, 1, sig_len, f) == sig_len &&
                        le32(f, std::uint32_t(bins_len)) && std::fwrite(bins, 1, bins_len, f) == bins_len;
        nolk_audio_free(sig, sig_len);
        nolk_audio_free(bins, bins_len);
        return ok;
    }
    bool finish() {
        const bool ok = std::fclose(f) == 0 && std::rename((path + ".tmp").c_str(), path.c_str()) == 0;
        f = nullptr;
        return ok;
    }
};

}  // namespace

int main(int argc, char **argv) {
    bool fine = false, speed_tries = true;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--fine")
            fine = true;
        else if (a == "--no-speed-tries")
            speed_tries = false;
        else
            args.push_back(a);
    }
    if (args.size() != 2 || (!args[0].empty() && args[0][0] == '-')) {
        std::fprintf(stderr, "usage: %s [--fine] [--no-speed-tries] SELECTION OUT_DIR\n", argv[0]);
        return 2;
    }
    const std::string out_dir = args[1], tmp = out_dir + "/tmp";
    if (!run("mkdir -p " + quote(tmp))) return 1;
    FineFile fine_refs, fine_queries;
    if (fine && (!run("mkdir -p " + quote(out_dir + "/fine")) || !fine_refs.open(out_dir + "/fine/refs.fine") ||
                 !fine_queries.open(out_dir + "/fine/queries.fine"))) {
        std::fprintf(stderr, "cannot write %s/fine\n", out_dir.c_str());
        return 1;
    }
    std::vector<Recording> refs, negs, clips;
    {
        std::ifstream f(args[0]);
        for (std::string line; std::getline(f, line);) {
            std::stringstream ss(line);
            Recording r;
            std::getline(ss, r.role, '\t'), std::getline(ss, r.package, '\t'), std::getline(ss, r.version, '\t');
            std::getline(ss, r.file, '\t'), std::getline(ss, r.licence, '\t');
            if (!load_mono(r.file, &r.mono)) continue;
            (r.role == "ref" ? refs : r.role == "neg" ? negs : clips).push_back(std::move(r));
        }
    }
    if (refs.empty() || negs.empty()) {
        std::fprintf(stderr, "no references or no negatives\n");
        return 1;
    }
    NolkAudioIndex *index = nolk_audio_index_new();
    std::FILE *rf = std::fopen((out_dir + "/refs.tsv").c_str(), "w");
    std::fprintf(rf, "id\tpackage\tversion\tfile\tlicence\tseconds\tframes\n");
    for (std::size_t i = 0; i < refs.size(); ++i) {
        const auto pcm = pcm_bytes(refs[i].mono);
        std::int32_t status;
        const Output sig = take(&status, [&](auto p, auto n) { return nolk_audio_signature_pcm(input(pcm), pcm.size(), 1, p, n); });
        if (status != NOLK_AUDIO_OK || nolk_audio_index_add_signature(index, sig.data(), sig.size()) != NOLK_AUDIO_OK) return 1;
        if (fine && !fine_refs.add(std::uint32_t(i), pcm)) return 1;
        std::fprintf(rf, "%zu\t%s\t%s\t%s\t%s\t%.3f\t%u\n", i, refs[i].package.c_str(), refs[i].version.c_str(),
                     refs[i].file.c_str(), refs[i].licence.c_str(), double(refs[i].mono.size()) / kRate,
                     signature_info(sig).frames);
    }
    std::fclose(rf);

    std::FILE *qf = std::fopen((out_dir + "/queries.tsv").c_str(), "w");
    std::FILE *mf = std::fopen((out_dir + "/matches.tsv").c_str(), "w");
    std::fprintf(qf, "query\tkind\tseconds\tsource\texpected_offset\tframes\tpeaks\n");
    std::fprintf(mf, "query\tid\toffset\tvotes\ttotal_votes\trunner_up\n");
    std::FILE *tf = nullptr, *sf = nullptr;
    if (speed_tries) {
        tf = std::fopen((out_dir + "/speed_tries.tsv").c_str(), "w");
        sf = std::fopen((out_dir + "/speed_matches.tsv").c_str(), "w");
        std::fprintf(tf, "query\tfactor\tframes\tpeaks\tstretch_seconds\tmatch_seconds\n");
        std::fprintf(sf, "query\tfactor\tid\toffset\tvotes\ttotal_votes\trunner_up\n");
    }
    const std::vector<double> factors = stretch_factors();
    std::vector<std::uint8_t> st;  // the stretched copy, reused from query to query as the tool reuses it
    std::vector<std::int32_t> samples;
    int next = 0;
    bool fine_ok = true;
    const auto query = [&](const std::string &kind, const std::vector<std::int32_t> &s, int source, double expect) {
        const auto pcm = pcm_bytes(s);
        auto start = std::chrono::steady_clock::now();
        const Identified r = identify_once(index, pcm);
        const double plain_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const int q = next++;
        if (fine && !fine_queries.add(std::uint32_t(q), pcm)) fine_ok = false;
        const auto write_query = [&] {
            std::fprintf(qf, "%d\t%s\t%.3f\t%d\t%.2f\t%u\t%u\n", q, kind.c_str(), double(s.size()) / kRate, source,
                         expect, r.frames, r.peaks);
            for (const auto &m : r.records)
                std::fprintf(mf, "%d\t%u\t%lld\t%u\t%u\t%u\n", q, m.id, static_cast<long long>(m.offset), m.votes,
                             m.total_votes, m.runner_up);
        };
        if (!speed_tries) return write_query();
        // The samples of the query, decoded once for all its stretched copies as the tool does.
        start = std::chrono::steady_clock::now();
        samples.resize(pcm.size() / NOLK_AUDIO_SAMPLE_SIZE);
        nolk_audio_pcm_to_samples(input(pcm), samples.size(), samples.data());
        const double decode_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::fprintf(tf, "%d\t1\t%u\t%u\t%.6f\t%.6f\n", q, r.frames, r.peaks, decode_seconds, plain_seconds);
        for (const double f : factors) {
            start = std::chrono::steady_clock::now();
            engine::stretch(samples, 1, f, st);
            const auto mid = std::chrono::steady_clock::now();
            const Identified sr = identify_once(index, st);
            const auto end = std::chrono::steady_clock::now();
            std::fprintf(tf, "%d\t%.3f\t%u\t%u\t%.6f\t%.6f\n", q, f, sr.frames, sr.peaks,
                         std::chrono::duration<double>(mid - start).count(), std::chrono::duration<double>(end - mid).count());
            for (const auto &m : sr.records)
                std::fprintf(sf, "%d\t%.3f\t%u\t%lld\t%u\t%u\t%u\n", q, f, m.id, static_cast<long long>(m.offset), m.votes,
                             m.total_votes, m.runner_up);
        }
        write_query();
    };

    std::mt19937_64 rng(20260);
    const std::vector<std::string> kinds = {
        "clean", "noise 20 dB", "noise 10 dB", "noise 5 dB", "noise 0 dB", "mix -6 dB", "mix 0 dB",
        "mp3 32 kbit/s", "opus 16 kbit/s", "resampled 22.05 kHz", "resampled 11.025 kHz",
        "speed 1.01", "speed 0.99", "speed 1.03", "speed 0.97"};
    for (std::size_t i = 0; i < refs.size(); ++i) {
        const auto &ref = refs[i].mono;
        for (std::size_t d = 0; d < kinds.size(); ++d) {
            const std::string &kind = kinds[d];
            const double seconds = (i + d) % 2 ? 10 : 5, speed = speed_of(kind);
            // Reference material that plays for `seconds` at this speed.
            const std::size_t len = std::size_t(seconds * speed * kRate);
            if (ref.size() <= len + kRate) continue;
            const std::size_t from = rng() % (ref.size() - len);
            std::vector<std::int32_t> s(ref.begin() + std::ptrdiff_t(from), ref.begin() + std::ptrdiff_t(from + len));
            if (kind.rfind("noise", 0) == 0) add_noise(s, std::stod(kind.substr(6)), rng);
            if (kind.rfind("mix", 0) == 0) {
                const auto &o = negs[rng() % negs.size()].mono;
                mix(s, o, rng() % o.size(), std::stod(kind.substr(4)));
            }
            std::vector<std::int32_t> q;
            if (!through_file(tmp, kind, s, &q)) return 1;
            // Query frame t matches reference frame from / hop + t * speed: offset -from / hop
            // at the start, drifting by (1 - speed) per frame.
            const double frames = double(q.size()) / NOLK_AUDIO_HOP;
            const double expect = -double(from) / NOLK_AUDIO_HOP + (1 - speed) * frames / 2;
            query(kind, q, int(i), expect);
        }
    }
    // Negatives: excerpts of recordings kept out (clean, coded, noisy), short sounds played
    // whole, white noise and silence.
    for (std::size_t i = 0; i < negs.size(); ++i) {
        const auto &o = negs[i].mono;
        const std::vector<std::string> nk = {"clean", "clean", "mp3 32 kbit/s", "noise 10 dB"};
        for (std::size_t d = 0; d < nk.size(); ++d) {
            const std::size_t len = (d % 2 ? 10 : 5) * kRate;
            if (o.size() <= len) continue;
            const std::size_t from = rng() % (o.size() - len);
            std::vector<std::int32_t> s(o.begin() + std::ptrdiff_t(from), o.begin() + std::ptrdiff_t(from + len));
            if (nk[d] == "noise 10 dB") add_noise(s, 10, rng);
            std::vector<std::int32_t> q;
            if (!through_file(tmp, nk[d], s, &q)) return 1;
            query("foreign: " + nk[d], q, -1, 0);
        }
    }
    for (const auto &c : clips) query("foreign: short sound", c.mono, -1, 0);
    for (int i = 0; i < 24; ++i) {
        std::vector<std::int32_t> s((i % 2 ? 10 : 5) * kRate, 0);
        std::normal_distribution<double> g(0, 1e6 * std::pow(2.0, i % 9));
        for (auto &x : s) x = clip(g(rng));
        query("foreign: white noise", s, -1, 0);
    }
    for (int i = 0; i < 2; ++i) query("foreign: silence", std::vector<std::int32_t>((i ? 10 : 5) * kRate, 0), -1, 0);
    std::fclose(qf);
    std::fclose(mf);
    if (speed_tries) std::fclose(tf), std::fclose(sf);
    nolk_audio_index_free(index);
    if (fine && (!fine_ok || !fine_refs.finish() || !fine_queries.finish())) {
        std::fprintf(stderr, "writing %s/fine failed\n", out_dir.c_str());
        return 1;
    }
    std::fprintf(stderr, "%zu references, %d queries\n", refs.size(), next);
    return 0;
}
