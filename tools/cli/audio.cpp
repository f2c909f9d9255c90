/*
 * Turns audio file bytes into what the library takes. `route` reads the header to choose a path. A
 * WAV that parses at kRate goes to the library's own decoder or signature call. Other parsed WAVs,
 * WAVs the parser leaves out as Unsupported, and non-WAV bytes go to libsndfile, which reads from
 * memory; libsamplerate resamples them when their rate is not kRate. A WAV the parser rejects for
 * any other reason is refused with the parser's text. `decode_native` instead keeps parsed WAVs at
 * their own rate, while `stretch` resamples 32-bit PCM in fixed point and `write_file` replaces a
 * file through a temporary name.
 */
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

// The one rate everything leaves here at: WAVs at it go to the library decoder, anything else read
// through libsndfile is resampled to it.
constexpr std::uint32_t kRate = NOLK_AUDIO_SAMPLE_RATE;

// Reads errno, so it must be called straight after the failing call, before anything else can
// overwrite it.
std::string errno_text(const std::string &what) { return what + ": " + std::strerror(errno); }

// How the first bytes say a file is to be read.
struct Route {
    bool library = false;       // a WAV file the library decodes at 44.1 kHz
    bool parsed = false;        // a WAV file that parses: layout holds its fields
    bool refused = false;       // a WAV file that does not parse: refusal says why
    std::string refusal;        // the library decoder's text, also when libsndfile may still read it
    wav::Layout layout{};
};
// At most one of library and refused is set; with neither, the bytes go to libsndfile, and a
// non-empty refusal then stands as the error if libsndfile cannot open them either.
Route route(std::span<const std::uint8_t> bytes) {
    Route r;
    // Non-WAV bytes leave every flag false and refusal empty, so libsndfile's own error text is
    // reported if it fails.
    if (!looks_like_wav(bytes)) return r;  // not WAV: libsndfile
    const auto layout = wav::parse(bytes);
    if (layout.ok()) {
        r.layout = layout.value(), r.parsed = true;
        // A parsed WAV at another rate keeps its layout but goes to libsndfile for resampling.
        r.library = r.layout.sample_rate == kRate;
    } else {
        // A valid layout the decoder leaves out (extensible headers, ...) goes on to libsndfile;
        // if that cannot read it either, the decoder's text says why.
        r.refusal = error::display(layout.error());
        // Only the Unsupported kind lets the bytes go on to libsndfile; every other parse error
        // refuses the file outright.
        r.refused = layout.error().kind != error::Kind::Unsupported;
    }
    return r;
}

// libsndfile reading from memory, so that the file is read once.
struct Memory {
    std::span<const std::uint8_t> bytes;
    // Read cursor; seek keeps it within [0, size], so read never sees a negative remainder.
    sf_count_t at = 0;
};
// Callbacks for sf_open_virtual; each receives the Memory passed as user data. Seeking clamps: on
// a 100-byte buffer, SEEK_END with -4 gives 96, and SEEK_SET with 150 gives 100.
SF_VIRTUAL_IO memory_io() {
    SF_VIRTUAL_IO io{};
    io.get_filelen = [](void *u) -> sf_count_t { return static_cast<sf_count_t>(static_cast<Memory *>(u)->bytes.size()); };
    io.seek = [](sf_count_t off, int whence, void *u) -> sf_count_t {
        auto *m = static_cast<Memory *>(u);
        const sf_count_t size = static_cast<sf_count_t>(m->bytes.size());
        // Any whence other than SEEK_SET or SEEK_CUR counts from the end.
        const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->at : size;
        m->at = std::clamp<sf_count_t>(base + off, 0, size);
        return m->at;
    };
    io.read = [](void *p, sf_count_t n, void *u) -> sf_count_t {
        auto *m = static_cast<Memory *>(u);
        // Returns fewer than n bytes near the end and 0 once the cursor reaches the size.
        const sf_count_t got = std::min<sf_count_t>(n, static_cast<sf_count_t>(m->bytes.size()) - m->at);
        std::memcpy(p, m->bytes.data() + m->at, static_cast<std::size_t>(got));
        m->at += got;
        return got;
    };
    // Opened only in read mode, so writes are refused by reporting nothing written.
    io.write = [](const void *, sf_count_t, void *) -> sf_count_t { return 0; };
    io.tell = [](void *u) -> sf_count_t { return static_cast<Memory *>(u)->at; };
    return io;
}

// Bit depth of a libsndfile subformat, the container bits masked off; 0 for any subformat not
// listed here.
std::uint16_t sndfile_bits(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8: case SF_FORMAT_PCM_U8: return 8;
    case SF_FORMAT_PCM_16: return 16;
    case SF_FORMAT_PCM_24: return 24;
    case SF_FORMAT_PCM_32: case SF_FORMAT_FLOAT: return 32;
    case SF_FORMAT_DOUBLE: return 64;
    default: return 0;
    }
}

// Owns one open SNDFILE over bytes in memory; sf_open_virtual keeps &memory as the callback data,
// so the object must stay where it was built while f is open. f stays null when libsndfile cannot
// open the bytes.
struct Sndfile {
    Memory memory;
    SF_VIRTUAL_IO io = memory_io();
    SF_INFO info{};
    SNDFILE *f = nullptr;
    // memory is declared, and so initialised, before io and f; info starts zeroed as libsndfile
    // wants for reading.
    explicit Sndfile(std::span<const std::uint8_t> bytes) : memory{bytes} { f = sf_open_virtual(&io, SFM_READ, &info, &memory); }
    ~Sndfile() {
        if (f) sf_close(f);
    }
    Source source() const {
        return {static_cast<std::uint32_t>(info.samplerate), static_cast<std::uint32_t>(info.channels),
                sndfile_bits(info.format), info.frames > 0 ? static_cast<std::uint64_t>(info.frames) : 0, "libsndfile"};
    }
    // libsndfile can report a non-positive frame count; that is read as no frames.
    std::size_t frames() const { return info.frames > 0 ? static_cast<std::size_t>(info.frames) : 0; }
};

// At kRate, samples are read as int, which libsndfile scales to the full 32-bit range. At any
// other rate they are read as float, resampled, and converted back to 32-bit.
Expected<Pcm> decode_with_sndfile(std::span<const std::uint8_t> bytes, const std::string &refusal) {
    Sndfile sf(bytes);
    // With no refusal text from the WAV parser, sf_strerror(nullptr) gives the error of the failed
    // open.
    if (!sf.f) return {{}, refusal.empty() ? std::string(sf_strerror(nullptr)) : refusal};
    Pcm pcm;
    pcm.source = sf.source();
    pcm.channels = pcm.source.channels;
    const std::size_t frames = sf.frames(), ch = pcm.channels;
    std::vector<std::int32_t> samples;
    if (sf.info.samplerate == static_cast<int>(kRate)) {
        samples.resize(frames * ch);
        // Shrinks to the frames actually read, so a short read leaves no zero tail.
        samples.resize(static_cast<std::size_t>(sf_readf_int(sf.f, samples.data(), static_cast<sf_count_t>(frames))) * ch);
    } else {
        std::vector<float> in(frames * ch);
        const sf_count_t got = sf_readf_float(sf.f, in.data(), static_cast<sf_count_t>(frames));
        // A 48000 Hz file gives 44100 / 48000 = 0.91875.
        const double ratio = double(kRate) / sf.info.samplerate;
        // Room for ceil(got * ratio) frames plus 16 spare: 48000 frames at 48 kHz get 44116
        // frames.
        std::vector<float> out(static_cast<std::size_t>(std::ceil(got * ratio) + 16) * ch);
        SRC_DATA d{};
        d.data_in = in.data();
        d.input_frames = got;
        d.data_out = out.data();
        // Counted in frames, not samples.
        d.output_frames = static_cast<long>(out.size() / ch);
        d.src_ratio = ratio;
        if (const int e = src_simple(&d, SRC_SINC_MEDIUM_QUALITY, sf.info.channels); e != 0)
            return {{}, std::string("resampling: ") + src_strerror(e)};
        // output_frames_gen is how many frames the resampler really produced, never more than
        // output_frames.
        samples.resize(static_cast<std::size_t>(d.output_frames_gen) * ch);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            // Resampling can overshoot ±1.0, so values are clamped before scaling: 1.0 becomes
            // 2147483647 and -1.0 becomes -2147483647.
            const double x = std::clamp(static_cast<double>(out[i]), -1.0, 1.0);
            samples[i] = static_cast<std::int32_t>(std::lrint(x * 2147483647.0));
        }
    }
    pcm.owned = pcm_bytes(samples);
    // bytes points into owned's buffer; moving a std::vector keeps its buffer, so the span still
    // holds after pcm is moved out on return.
    pcm.bytes = pcm.owned;
    return {std::move(pcm), ""};
}

Source wav_source(const wav::Layout &l) { return {l.sample_rate, l.channels, l.bits_per_sample, l.frames, "nolk_audio"}; }

}  // namespace

// A moved-from or default FileBytes has a null address and unmaps nothing.
FileBytes::~FileBytes() {
    if (p_) munmap(const_cast<std::uint8_t *>(p_), n_);
}

// Maps the whole regular file read-only. An empty file returns an empty FileBytes with no error,
// because mmap refuses a length of 0.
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
    // MAP_POPULATE has the pages read in at once; closing the descriptor afterwards leaves the
    // mapping valid.
    void *p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return {{}, errno_text("cannot map")};
    return {FileBytes(static_cast<const std::uint8_t *>(p), size), ""};
}

// Only the RIFF tag at offset 0 and WAVE at offset 8 are checked; anything under 12 bytes is not
// WAV.
bool looks_like_wav(std::span<const std::uint8_t> b) {
    return b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WAVE", 4) == 0;
}

// Refused WAVs fail at once, anything not for the library goes to libsndfile, and the rest is
// decoded by the library.
Expected<Pcm> decode_pcm(std::span<const std::uint8_t> bytes) {
    const Route r = route(bytes);
    if (r.refused) return {{}, r.refusal};
    if (!r.library) return decode_with_sndfile(bytes, r.refusal);
    std::int32_t status;
    Output stream = take(&status, [&](auto p, auto n) { return nolk_audio_decode_wav(bytes.data(), bytes.size(), p, n); });
    NolkAudioDecodedStream d{};
    // Both the status and a readable stream header are needed before channels can be taken from d.
    if (status != NOLK_AUDIO_OK || nolk_audio_read_decoded_stream(stream.data(), stream.size(), &d) != 0)
        return {{}, "the library refused the audio (status " + std::to_string(status) + ")"};
    Pcm pcm;
    pcm.source = wav_source(r.layout);
    pcm.channels = d.channels;
    pcm.decoded = std::move(stream);
    // Skips the decoded-stream header so that bytes holds only samples; the span points into
    // pcm.decoded, which moves along with pcm.
    pcm.bytes = pcm.decoded.bytes().subspan(NOLK_AUDIO_DECODED_HEADER_SIZE);
    return {std::move(pcm), ""};
}

Expected<Pcm> load_pcm(const std::string &path) {
    auto file = read_file(path);
    if (!file.ok()) return {{}, file.error};
    return decode_pcm(file.value.bytes());
}

// Parsed WAVs are read sample by sample at their own rate, with no resampling. Other bytes are
// read by libsndfile as 32-bit int, also with no resampling.
Expected<Native> decode_native(std::span<const std::uint8_t> bytes) {
    const Route r = route(bytes);
    Native n;
    if (r.parsed) {
        // The library's reader of each encoding, shifted up to the 32-bit scale.
        const wav::Layout &l = r.layout;
        n.source = wav_source(l);
        const std::size_t count = static_cast<std::size_t>(l.frames) * l.channels, size = l.bits_per_sample / 8;
        // Integer samples are moved to the top of 32 bits: 16-bit gets shift 16, so 0x1234 becomes
        // 0x12340000, and 24-bit gets shift 8. Float samples take the reader's value as it is.
        const unsigned shift = l.format == wav::SampleFormat::IeeeFloat ? 0 : 32 - l.bits_per_sample;
        std::vector<std::int32_t> s(count);
        wav::with_reader(l, [&](auto reader) {
            for (std::size_t i = 0; i < count; ++i)
                s[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(reader.read(l.data + i * size)) << shift);
        });
        n.pcm = pcm_bytes(s);
        return {std::move(n), ""};
    }
    // Only reached for WAVs that did not parse.
    if (r.refused) return {{}, r.refusal};
    Sndfile sf(bytes);
    if (!sf.f) return {{}, r.refusal.empty() ? std::string(sf_strerror(nullptr)) : r.refusal};
    n.source = sf.source();
    std::vector<std::int32_t> s(sf.frames() * n.source.channels);
    s.resize(static_cast<std::size_t>(sf_readf_int(sf.f, s.data(), static_cast<sf_count_t>(sf.frames()))) * n.source.channels);
    // Frames are recounted from what was actually read; zero channels give zero frames rather than
    // a division by zero.
    n.source.frames = n.source.channels ? s.size() / n.source.channels : 0;
    n.pcm = pcm_bytes(s);
    return {std::move(n), ""};
}

// A WAV at kRate goes straight from its bytes to the library's signature. Anything else is first
// decoded by decode_pcm and then signed as PCM, with the source described by libsndfile.
Expected<Analysis> analyse(std::span<const std::uint8_t> bytes) {
    std::int32_t status;
    const Route r = route(bytes);
    if (r.library) {
        Output sig = take(&status, [&](auto p, auto n) { return nolk_audio_signature_wav(bytes.data(), bytes.size(), p, n); });
        if (status != NOLK_AUDIO_OK) return {{}, "the library refused the audio (status " + std::to_string(status) + ")"};
        return {{std::move(sig), wav_source(r.layout)}, ""};
    }
    auto pcm = decode_pcm(bytes);
    if (!pcm.ok()) return {{}, pcm.error};
    const auto &b = pcm.value.bytes;
    Output sig = take(&status, [&](auto p, auto n) {
        return nolk_audio_signature_pcm(input(b), b.size(), pcm.value.channels, p, n);
    });
    if (status != NOLK_AUDIO_OK) return {{}, "the library refused the audio (status " + std::to_string(status) + ")"};
    return {{std::move(sig), pcm.value.source}, ""};
}

Expected<Analysis> analyse_file(const std::string &path) {
    auto file = read_file(path);
    if (!file.ok()) return {{}, file.error};
    return analyse(file.value.bytes());
}

// Resamples interleaved 32-bit frames by linear interpolation so that there are about factor times
// as many. A factor outside [0.5, 2] or NaN gives empty output, and zero channels count as one.
void stretch(std::span<const std::int32_t> samples, std::uint32_t channels, double factor, std::vector<std::uint8_t> &out) {
    const std::size_t ch = std::max<std::uint32_t>(channels, 1), frames = samples.size() / ch;
    if (frames == 0 || !(factor >= 0.5 && factor <= 2.0)) return out.clear();
    // In integers, exactly: output frame j sits at input position j * step / 2^31 (step the
    // rounded 2^31 / factor), between frames i and i + 1 at the fraction t / 2^31, and is
    // a + (b - a) * t / 2^31 rounded (|b - a| < 2^32, t < 2^31: the product fits in 63 bits).
    constexpr unsigned kBits = 31;
    constexpr std::uint64_t kMask = (std::uint64_t(1) << kBits) - 1, kHalf = std::uint64_t(1) << (kBits - 1);
    // For factor 2 the step is 2^30, so output frames fall at input positions 0, 0.5, 1, 1.5, ...
    const std::uint64_t step = static_cast<std::uint64_t>(std::llround(double(std::uint64_t(1) << kBits) / factor));
    const std::uint64_t last = static_cast<std::uint64_t>(frames - 1) << kBits;
    // With 3 input frames and factor 2, last is 2·2^31, giving n = 4 + 1 = 5 output frames.
    const std::size_t n = static_cast<std::size_t>(last / step) + 1;
    // Frames j < inner lie before the last input frame; the others (one at most) on it.
    const std::size_t inner = static_cast<std::size_t>((last + step - 1) / step);
    out.resize(n * ch * NOLK_AUDIO_SAMPLE_SIZE);
    std::uint8_t *o = out.data();
    const std::int32_t *s = samples.data();
    for (std::size_t j = 0; j < inner; ++j) {
        const std::uint64_t pos = j * step;
        // pos < last here, so the frame x[ch + c] after frame i exists.
        const std::int32_t *x = s + (pos >> kBits) * ch;
        const std::int64_t t = static_cast<std::int64_t>(pos & kMask);
        for (std::size_t c = 0; c < ch; ++c, o += NOLK_AUDIO_SAMPLE_SIZE) {
            const std::int64_t a = x[c], d = std::int64_t(x[ch + c]) - a;
            // The shift of a negative product floors, and adding kHalf first rounds to nearest.
            // The result lies between a and b, so it fits 32 bits and is written little-endian.
            nolk_audio_put_le32(o, static_cast<std::uint32_t>(a + ((d * t + std::int64_t(kHalf)) >> kBits)));
        }
    }
    for (std::size_t j = inner; j < n; ++j)
        for (std::size_t c = 0; c < ch; ++c, o += NOLK_AUDIO_SAMPLE_SIZE) nolk_audio_put_le32(o, static_cast<std::uint32_t>(s[(frames - 1) * ch + c]));
}

// Returns an empty string on success, otherwise the error text, removing the temporary file. path
// is replaced by rename only after every byte is written and synced, so it never holds a partial
// file.
std::string write_file(const std::string &path, std::span<const std::uint8_t> bytes) {
    const std::string tmp = path + ".tmp-" + std::to_string(::getpid());
    // O_TRUNC clears a temporary file left by an earlier run with the same process id.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno_text("cannot create " + tmp);
    for (std::size_t done = 0; done < bytes.size();) {
        // write may take fewer bytes than asked, so the loop goes on from where the last call
        // stopped.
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
