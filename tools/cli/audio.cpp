#include "audio.hpp"

#include <fcntl.h>
#include <samplerate.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "error.hpp"
#include "wav.hpp"

namespace cli {
namespace {

constexpr std::uint32_t kRate = NOLK_AUDIO_SAMPLE_RATE;

std::string errno_text(const std::string &what) { return what + ": " + std::strerror(errno); }

// The library reports a bare status; its own decoder says why a WAV file was refused.
struct Refusal {
    std::string text;          // empty when the file parses (its sample rate was refused)
    bool unsupported = false;  // a valid layout the decoder does not read (e.g. extensible)
};
Refusal wav_refusal(std::span<const std::uint8_t> bytes) {
    const auto layout = wav::parse(bytes);
    if (layout.ok()) return {};
    return {error::display(layout.error()), layout.error().kind == error::Kind::Unsupported};
}

Expected<Pcm> load_with_sndfile(const std::string &path) {
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return {{}, sf_strerror(nullptr)};
    Pcm pcm;
    pcm.reader = "libsndfile";
    pcm.source_rate = static_cast<std::uint32_t>(info.samplerate);
    pcm.channels = static_cast<std::uint32_t>(info.channels);
    const std::size_t frames = info.frames > 0 ? static_cast<std::size_t>(info.frames) : 0;
    std::vector<std::int32_t> samples;
    if (info.samplerate == static_cast<int>(kRate)) {
        samples.resize(frames * info.channels);
        samples.resize(static_cast<std::size_t>(sf_readf_int(f, samples.data(), frames)) * info.channels);
    } else {
        std::vector<float> in(frames * info.channels);
        const sf_count_t got = sf_readf_float(f, in.data(), frames);
        const double ratio = double(kRate) / info.samplerate;
        std::vector<float> out(static_cast<std::size_t>(std::ceil(got * ratio) + 16) * info.channels);
        SRC_DATA d{};
        d.data_in = in.data();
        d.input_frames = got;
        d.data_out = out.data();
        d.output_frames = static_cast<long>(out.size() / info.channels);
        d.src_ratio = ratio;
        if (const int e = src_simple(&d, SRC_SINC_MEDIUM_QUALITY, info.channels); e != 0) {
            sf_close(f);
            return {{}, std::string("resampling: ") + src_strerror(e)};
        }
        samples.resize(static_cast<std::size_t>(d.output_frames_gen) * info.channels);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const double x = std::clamp(static_cast<double>(out[i]), -1.0, 1.0);
            samples[i] = static_cast<std::int32_t>(std::lrint(x * 2147483647.0));
        }
    }
    sf_close(f);
    pcm.owned = pcm_bytes(samples);
    pcm.bytes = pcm.owned;
    return {std::move(pcm), ""};
}

}  // namespace

FileBytes::~FileBytes() {
    if (p_) munmap(const_cast<std::uint8_t *>(p_), n_);
}

Expected<FileBytes> read_file(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {{}, errno_text("cannot open")};
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return {{}, "not a regular file"};
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size == 0) {
        ::close(fd);
        return {{}, ""};
    }
    void *p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return {{}, errno_text("cannot map")};
    return {FileBytes(static_cast<const std::uint8_t *>(p), size), ""};
}

bool looks_like_wav(std::span<const std::uint8_t> b) {
    return b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WAVE", 4) == 0;
}

Expected<Pcm> load_pcm(const std::string &path) {
    auto file = read_file(path);
    if (!file.ok()) return {{}, file.error};
    const auto bytes = file.value.bytes();
    if (looks_like_wav(bytes)) {
        std::int32_t status;
        Output stream = take(&status, [&](auto p, auto n) { return nolk_audio_decode_wav(bytes.data(), bytes.size(), p, n); });
        if (status != NOLK_AUDIO_OK) {
            // Encodings the decoder leaves out (extensible headers, ...) may still be readable.
            const Refusal why = wav_refusal(bytes);
            if (!why.unsupported) return {{}, why.text};
            auto other = load_with_sndfile(path);
            return other.ok() ? std::move(other) : Expected<Pcm>{{}, why.text};
        }
        NolkAudioDecodedStream d{};
        if (nolk_audio_read_decoded_stream(stream.data(), stream.size(), &d) == 0 && d.sample_rate == kRate) {
            Pcm pcm;
            pcm.source_rate = kRate;
            pcm.channels = d.channels;
            pcm.bits = d.bits_per_sample;
            pcm.reader = "nolk_audio";
            pcm.decoded = std::move(stream);
            pcm.bytes = pcm.decoded.bytes().subspan(NOLK_AUDIO_DECODED_HEADER_SIZE);
            return {std::move(pcm), ""};
        }
    }
    return load_with_sndfile(path);
}

Expected<Output> signature_of_file(const std::string &path) {
    {
        auto file = read_file(path);
        if (!file.ok()) return {{}, file.error};
        const auto bytes = file.value.bytes();
        if (looks_like_wav(bytes)) {
            std::int32_t status;
            Output sig = take(&status, [&](auto p, auto n) { return nolk_audio_signature_wav(bytes.data(), bytes.size(), p, n); });
            if (status == NOLK_AUDIO_OK) return {std::move(sig), ""};
            if (const Refusal why = wav_refusal(bytes); !why.text.empty() && !why.unsupported) return {{}, why.text};
            // Another sample rate or an encoding the decoder leaves out: through load_pcm.
        }
    }
    auto pcm = load_pcm(path);
    if (!pcm.ok()) return {{}, pcm.error};
    std::int32_t status;
    const auto &b = pcm.value.bytes;
    Output sig = take(&status, [&](auto p, auto n) {
        return nolk_audio_signature_pcm(input(b), b.size(), pcm.value.channels, p, n);
    });
    if (status != NOLK_AUDIO_OK) return {{}, "the library refused the audio (status " + std::to_string(status) + ")"};
    return {std::move(sig), ""};
}

std::string write_file(const std::string &path, std::span<const std::uint8_t> bytes) {
    const std::string tmp = path + ".tmp-" + std::to_string(::getpid());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno_text("cannot create " + tmp);
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            const std::string e = errno_text("write failed");
            ::close(fd), ::unlink(tmp.c_str());
            return e;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const std::string e = errno_text("write failed");
        ::unlink(tmp.c_str());
        return e;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const std::string e = errno_text("cannot rename to " + path);
        ::unlink(tmp.c_str());
        return e;
    }
    return "";
}

}  // namespace cli
