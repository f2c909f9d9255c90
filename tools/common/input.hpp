// Audio files as the library wants them, each read once, its decoder chosen from its first
// bytes: 44.1 kHz WAV goes to the library's own decoder; what libsndfile reads (FLAC, Ogg, MP3,
// WAV at other rates or with extensible headers) goes to libsndfile, anything else (M4A/AAC,
// WAV from a pipe, "-" for standard input) to FFmpeg; audio at other rates is resampled to
// 44100 Hz with libsoxr and handed over as 32-bit PCM.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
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

// What the file itself declares, before any resampling.
struct Source {
    std::uint32_t sample_rate = 0, channels = 0;
    std::uint16_t bits = 0;   // bits per sample as declared, 0 for compressed formats
    std::uint64_t frames = 0; // sample frames at sample_rate
    std::string reader;       // "nolk_audio" or "libsndfile"
    double seconds() const { return sample_rate ? double(frames) / sample_rate : 0.0; }
};

// 44.1 kHz interleaved PCM, 32-bit little-endian.
struct Pcm {
    Output decoded;                  // the library's decoded-audio stream, when it decoded
    std::vector<std::uint8_t> owned; // the converted samples, when libsndfile did
    std::span<const std::uint8_t> bytes;
    std::uint32_t channels = 0;
    Source source;
    std::string warning;  // "truncated: ..." when the file ends before its declared length
};
Expected<Pcm> decode_pcm(std::span<const std::uint8_t> file);
Expected<Pcm> load_pcm(const std::string &path);

// A file decoded block by block into 44.1 kHz 32-bit PCM, for reading as it goes: any format
// the tool reads, the library's own WAV decoder aside ("-": standard input through FFmpeg).
struct PcmStream;
struct PcmStreamDeleter {
    void operator()(PcmStream *) const noexcept;
};
using PcmStreamPtr = std::unique_ptr<PcmStream, PcmStreamDeleter>;
Expected<PcmStreamPtr> open_pcm_stream(const std::string &path);
const Source &stream_source(const PcmStream &);
const std::string &stream_warning(const PcmStream &);  // "truncated: ..." once the file broke off
// The next block of little-endian samples into `bytes`: false at the end, or on an error in *error.
bool next_pcm(PcmStream &, std::vector<std::uint8_t> &bytes, std::string *error);

// A file's own samples at its own rate, scaled so that its full scale is 2^31 (a 16-bit sample
// s becomes s * 65536), as 32-bit little-endian PCM: what `decode --raw` writes.
struct Native {
    Source source;
    std::vector<std::uint8_t> pcm;
};
Expected<Native> decode_native(std::span<const std::uint8_t> file);

// The signature stream of a whole file, read in blocks and analysed in chunks on up to `jobs`
// threads, so that memory does not grow with the file: 44.1 kHz WAV through the library's own
// decoder, anything else decoded (and resampled) block by block and analysed as PCM. The same
// streams as one nolk_audio_fine_signature_* call over the whole decoded file: the signature
// and the bins of its peaks.
struct Analysis {
    std::vector<std::uint8_t> signature;
    std::vector<std::uint8_t> bins;
    Source source;
    std::string warning;  // "truncated: ..." when the file ends before its declared length
};
Expected<Analysis> analyse(std::span<const std::uint8_t> file, unsigned jobs = 1);
// With `hash`, also the content hash of the file's bytes, read on the way: set whenever the whole
// file could be read, also when it is not audio the tool reads.
Expected<Analysis> analyse_file(const std::string &path, unsigned jobs = 1, std::optional<std::uint64_t> *hash = nullptr);

// Why the analysed audio cannot be a reference ("" when it can): a signature without peaks,
// which no query could ever match. The one text for every way a reference is added.
std::string reference_refusal(const Analysis &a);
// A warning for a declared sample rate no recording has (below 1 kHz or above 768 kHz), else "".
std::string rate_warning(const Source &s);
// Two warnings as one line ("" when both are empty).
std::string join_warnings(std::string a, const std::string &b);

// How signatures of audio that is not at 44.1 kHz are made; recorded in every catalogue.
inline constexpr const char *kResampler = "libsoxr";
inline constexpr const char *kResamplerQuality = "SOXR_HQ";

// Every file a command writes goes through here. A symbolic link is followed to its target
// (through any number of links), and the target is then written by what it is: a device or a
// FIFO is opened and written through, never replaced; a regular file or a new name gets the
// bytes through a temporary file in the target's folder, synced and renamed over it when
// complete. Returns "" or why it failed (a full device, a folder, no permission).
std::string write_file(const std::string &path, std::span<const std::uint8_t> bytes);

// Why `out` must not be written, when it is one of `inputs` (the same file by device and
// inode: another spelling, a hard link, a link to it), else "". Asked before anything is written.
std::string output_is_input(const std::string &out, const std::vector<std::string> &inputs);

}  // namespace cli
