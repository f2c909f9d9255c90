// Audio files as the library wants them: 44.1 kHz WAV bytes go to the library's own decoder;
// everything else (FLAC, Ogg, MP3, other rates) is read with libsndfile and resampled to
// 44100 Hz with libsamplerate, then handed over as 32-bit PCM.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "streams.hpp"

namespace cli {

// A value or the text that says why there is none.
template <class T>
struct Expected {
    T value{};
    std::string error;
    bool ok() const { return error.empty(); }
};

// A whole file, mapped read-only (faster here than reading it into fresh memory).
class FileBytes {
public:
    FileBytes() = default;
    FileBytes(const std::uint8_t *p, std::size_t n) : p_(p), n_(n) {}
    FileBytes(FileBytes &&o) noexcept : p_(o.p_), n_(o.n_) { o.p_ = nullptr, o.n_ = 0; }
    FileBytes &operator=(FileBytes &&o) noexcept {
        std::swap(p_, o.p_), std::swap(n_, o.n_);
        return *this;
    }
    ~FileBytes();
    // Never a null address, so that an empty file still reaches the library as empty input.
    std::span<const std::uint8_t> bytes() const { return {nolk_audio_input(p_), n_}; }

private:
    const std::uint8_t *p_ = nullptr;
    std::size_t n_ = 0;
};
Expected<FileBytes> read_file(const std::string &path);

bool looks_like_wav(std::span<const std::uint8_t> bytes);

// 44.1 kHz interleaved PCM, 32-bit little-endian.
struct Pcm {
    Output decoded;                  // the library's decoded-audio stream, when it decoded
    std::vector<std::uint8_t> owned; // the converted samples, when libsndfile did
    std::span<const std::uint8_t> bytes;
    std::uint32_t channels = 0;
    std::uint32_t source_rate = 0;
    std::uint16_t bits = 0;      // as the file declared, 0 when unknown
    std::string reader;          // "nolk_audio" or "libsndfile"
    double seconds() const {
        return channels ? double(bytes.size()) / NOLK_AUDIO_SAMPLE_SIZE / channels / NOLK_AUDIO_SAMPLE_RATE : 0;
    }
};
Expected<Pcm> load_pcm(const std::string &path);

// The signature stream of a file: 44.1 kHz WAV straight from its bytes, anything else through
// load_pcm.
Expected<Output> signature_of_file(const std::string &path);

// Writes bytes to path through a temporary name in the same folder, renamed when complete.
std::string write_file(const std::string &path, std::span<const std::uint8_t> bytes);

}  // namespace cli
