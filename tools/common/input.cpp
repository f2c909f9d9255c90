#include "input.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <soxr.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

#include "common.hpp"
#include "error.hpp"
#include "ffmpeg_input.hpp"
#include "parallel.hpp"
#include "wav.hpp"

namespace cli {
namespace {

constexpr std::uint32_t kRate = NOLK_AUDIO_SAMPLE_RATE;

std::string errno_text(const std::string &what) { return what + ": " + std::strerror(errno); }

// How the first bytes say a file is to be read.
struct Route {
    bool library = false;       // a WAV file the library decodes at 44.1 kHz
    bool parsed = false;        // a WAV file that parses: layout holds its fields
    bool refused = false;       // a WAV file that does not parse: refusal says why
    bool truncated = false;     // a WAV file shorter than its chunks say (or written to a pipe):
                                // read by the other decoders up to where it ends, with a warning
    std::string refusal;        // the library decoder's text, also when libsndfile may still read it
    wav::Layout layout{};
};
Route route(std::span<const std::uint8_t> bytes) {
    Route r;
    if (!looks_like_wav(bytes)) return r;  // not WAV: libsndfile
    const auto layout = wav::parse(bytes);
    if (layout.ok()) {
        r.layout = layout.value(), r.parsed = true;
        r.library = r.layout.sample_rate == kRate;
    } else {
        // A valid layout the decoder leaves out (extensible headers, ...) goes on to libsndfile;
        // if that cannot read it either, the decoder's text says why.
        r.refusal = error::display(layout.error());
        r.refused = layout.error().kind != error::Kind::Unsupported && layout.error().kind != error::Kind::Truncated;
        r.truncated = layout.error().kind == error::Kind::Truncated;
    }
    return r;
}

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

Source wav_source(const wav::Layout &l) { return {l.sample_rate, l.channels, l.bits_per_sample, l.frames, "nolk_audio"}; }

// ---- streamed analysis -------------------------------------------------------------------

// Bytes of each chunk a reading keeps in memory; jobs + 2 of them are in flight.
constexpr std::size_t kChunkBudget = std::size_t{3} << 19;
// Bytes read from a file at a time, and sample frames decoded at a time.
constexpr std::size_t kReadBlock = std::size_t{1} << 18;
constexpr std::size_t kDecodeFrames = 4096;

// An input read by position: a file read with pread, or bytes already in memory. A file's bytes
// are hashed as they are first read in order; `finish_hash` reads what no decoder asked for.
struct Input {
    std::span<const std::uint8_t> memory;
    int fd = -1;
    std::uint64_t size = 0;
    XXH3_state_t *hash = nullptr;
    std::uint64_t hashed = 0;
    std::string error;  // the first read error

    std::size_t read(std::uint64_t at, void *dst, std::size_t n) {
        if (at >= size) return 0;
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size - at));
        std::size_t got = 0;
        if (fd < 0) {
            std::memcpy(dst, memory.data() + at, n);
            got = n;
        } else {
            while (got < n) {
                const ssize_t r = ::pread(fd, static_cast<std::uint8_t *>(dst) + got, n - got, static_cast<off_t>(at + got));
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) {
                    if (r < 0 && error.empty()) error = errno_text("read failed");
                    break;
                }
                got += static_cast<std::size_t>(r);
            }
        }
        if (hash && at <= hashed && at + got > hashed) {
            XXH3_64bits_update(hash, static_cast<const std::uint8_t *>(dst) + (hashed - at), static_cast<std::size_t>(at + got - hashed));
            hashed = at + got;
        }
        return got;
    }
    void finish_hash() {
        if (!hash || hashed >= size) return;
        std::vector<std::uint8_t> block(kReadBlock);
        while (hashed < size && read(hashed, block.data(), block.size()) > 0) {}
    }
};

struct InputIo {
    Input *in;
    sf_count_t at = 0;
};
SF_VIRTUAL_IO input_io() {
    SF_VIRTUAL_IO io{};
    io.get_filelen = [](void *u) -> sf_count_t { return static_cast<sf_count_t>(static_cast<InputIo *>(u)->in->size); };
    io.seek = [](sf_count_t off, int whence, void *u) -> sf_count_t {
        auto *m = static_cast<InputIo *>(u);
        const sf_count_t size = static_cast<sf_count_t>(m->in->size);
        const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->at : size;
        m->at = std::clamp<sf_count_t>(base + off, 0, size);
        return m->at;
    };
    io.read = [](void *p, sf_count_t n, void *u) -> sf_count_t {
        auto *m = static_cast<InputIo *>(u);
        const std::size_t got = m->in->read(static_cast<std::uint64_t>(m->at), p, static_cast<std::size_t>(n));
        m->at += static_cast<sf_count_t>(got);
        return static_cast<sf_count_t>(got);
    };
    io.write = [](const void *, sf_count_t, void *) -> sf_count_t { return 0; };
    io.tell = [](void *u) -> sf_count_t { return static_cast<InputIo *>(u)->at; };
    return io;
}

// The signature of everything pushed, unless reading the input failed (`read_error`).
Expected<Analysis> finished(ChunkedSignature &chunks, Source source, const std::string &read_error) {
    ParallelSignature sig = chunks.finish();
    if (!read_error.empty()) return {{}, read_error};
    if (sig.status != NOLK_AUDIO_OK) return {{}, refused(sig.status)};
    return {{std::move(sig.stream), std::move(sig.bins), std::move(source), ""}, ""};
}

// A 44.1 kHz WAV file: its data chunk's bytes in blocks, each chunk of them analysed by the
// library's own decoder behind a canonical header of the file's format.
Expected<Analysis> analyse_wav(const wav::Layout &l, std::uint64_t data_at, Input &in, unsigned jobs) {
    std::vector<std::uint8_t> header(NOLK_AUDIO_WAV_HEADER_SIZE);
    std::uint8_t *h = header.data();
    std::memcpy(h, "RIFF\0\0\0\0WAVEfmt ", 16);
    nolk_audio_put_le32(h + 16, 16);
    h[20] = l.format == wav::SampleFormat::IeeeFloat ? 3 : 1, h[21] = 0;
    h[22] = static_cast<std::uint8_t>(l.channels), h[23] = static_cast<std::uint8_t>(l.channels >> 8);
    nolk_audio_put_le32(h + 24, l.sample_rate);
    nolk_audio_put_le32(h + 28, l.sample_rate * l.block_align);
    h[32] = static_cast<std::uint8_t>(l.block_align), h[33] = static_cast<std::uint8_t>(l.block_align >> 8);
    h[34] = static_cast<std::uint8_t>(l.bits_per_sample), h[35] = static_cast<std::uint8_t>(l.bits_per_sample >> 8);
    std::memcpy(h + 36, "data", 4);
    ChunkedSignature chunks(l.channels, l.block_align, std::move(header), jobs,
                            ChunkedSignature::chunk_for(kChunkBudget, l.block_align));
    const std::uint64_t data_end = data_at + l.frames * l.block_align;
    if (in.fd < 0) {
        chunks.push(in.memory.subspan(static_cast<std::size_t>(data_at), static_cast<std::size_t>(data_end - data_at)));
    } else {
        // The whole file in order, so that it is hashed on the way.
        std::vector<std::uint8_t> block(kReadBlock);
        const std::uint64_t end = in.hash ? in.size : data_end;
        for (std::uint64_t at = in.hash ? 0 : data_at; at < end;) {
            const std::size_t got = in.read(at, block.data(), block.size());
            if (got == 0) break;
            const std::uint64_t lo = std::max(at, data_at), hi = std::min(at + got, data_end);
            if (lo < hi) chunks.push(std::span(block).subspan(static_cast<std::size_t>(lo - at), static_cast<std::size_t>(hi - lo)));
            at += got;
        }
    }
    return finished(chunks, wav_source(l), in.error);
}

// ---- decoders of what the library does not read: libsndfile, then FFmpeg ------------------

// Samples of another rate are resampled to 44.1 kHz with libsoxr, block by block: its output
// does not depend on how the input is cut into blocks, so a stream gives the samples of one
// conversion of the whole file.
Expected<soxr_t> new_resampler(std::uint32_t rate, std::uint32_t channels) {
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_error_t e = nullptr;
    soxr_t s = soxr_create(rate, kRate, channels, &e, &io, &quality, &runtime);
    if (!s) return {nullptr, std::string("resampling: ") + (e ? e : "cannot start")};
    return {s, ""};
}

// Full scale 1.0 to full scale 2^31 - 1, as for every decoded or resampled float sample.
std::int32_t full_scale(float x) {
    return static_cast<std::int32_t>(std::lrint(std::clamp(static_cast<double>(x), -1.0, 1.0) * 2147483647.0));
}

// An open decoder. PCM in a WAV stream FFmpeg reads (from a pipe) keeps the library decoder's
// own scale, so that it gives the same signature as the same file read from disk.
struct Decoder {
    Source source;
    std::string warning;
    InputIo io_state{};
    SF_VIRTUAL_IO io = input_io();
    SNDFILE *sf = nullptr;
    ffmpeg::ReaderPtr ff;
    int own_bits = 0;         // FFmpeg's PCM of this many bits, at its own scale
    bool own_float = false;   // FFmpeg's 32-bit float PCM, converted as the library does
    soxr_t soxr = nullptr;
    std::vector<float> block, resampled;
    std::uint64_t frames_read = 0;
    bool done = false;
    // Set by read_ahead(): the decoder's blocks come from there. The destructor stops its thread
    // before anything that thread reads from goes.
    std::unique_ptr<ReadAhead<std::int32_t>> ahead_int;
    std::unique_ptr<ReadAhead<float>> ahead_float;
    int memory_file = -1;  // what FFmpeg reads bytes in memory from
    Decoder() = default;
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;
    ~Decoder() {
        ahead_int.reset(), ahead_float.reset();
        if (sf) sf_close(sf);
        ff.reset();
        if (memory_file >= 0) ::close(memory_file);
        if (soxr) soxr_delete(soxr);
    }
};

// A file in memory holding `bytes` (its descriptor), for a reader that takes only file names.
Expected<int> memory_file(std::span<const std::uint8_t> bytes) {
    const int fd = ::memfd_create("nolk-audio-input", MFD_CLOEXEC);
    if (fd < 0) return {-1, errno_text("cannot make a memory file")};
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string why = errno_text("cannot fill a memory file");
            ::close(fd);
            return {-1, why};
        }
        at += static_cast<std::size_t>(n);
    }
    return {fd, ""};
}

// Integer samples straight from libsndfile, for input it gives at 44.1 kHz; float samples
// otherwise (to be resampled, or scaled as FFmpeg's PCM is).
bool reads_int(const Decoder &d) { return d.sf && !d.soxr; }

std::size_t read_int(Decoder &d, std::vector<std::int32_t> &block) {
    block.resize(kDecodeFrames * d.source.channels);
    const auto got = static_cast<std::size_t>(sf_readf_int(d.sf, block.data(), kDecodeFrames));
    block.resize(got * d.source.channels);
    return got;
}

std::size_t read_float(Decoder &d, std::vector<float> &block) {
    block.resize(kDecodeFrames * d.source.channels);
    const std::size_t got = d.sf ? static_cast<std::size_t>(sf_readf_float(d.sf, block.data(), kDecodeFrames))
                                 : ffmpeg::read(*d.ff, block.data(), kDecodeFrames, &d.warning);
    block.resize(got * d.source.channels);
    return got;
}

// From here on the decoder decodes on a thread of its own, ahead of its reader.
void read_ahead(Decoder &d) {
    if (reads_int(d)) d.ahead_int = std::make_unique<ReadAhead<std::int32_t>>([&d](std::vector<std::int32_t> &b) { return read_int(d, b); });
    else d.ahead_float = std::make_unique<ReadAhead<float>>([&d](std::vector<float> &b) { return read_float(d, b); });
}

// libsndfile from `in`; what it cannot read, FFmpeg from `path` (a file name, or "-"), or, for
// bytes in memory, from a memory file holding them.
std::string open_decoder(Decoder &d, Input *in, const std::string *path, const Route &r) {
    const std::string &refusal = r.refusal;
    if (r.truncated) d.warning = refusal;
    std::string sndfile_text;
    if (in) {
        d.io_state.in = in;
        SF_INFO info{};
        d.sf = sf_open_virtual(&d.io, SFM_READ, &info, &d.io_state);
        if (d.sf) {
            d.source = {static_cast<std::uint32_t>(info.samplerate), static_cast<std::uint32_t>(info.channels),
                        sndfile_bits(info.format), info.frames > 0 ? static_cast<std::uint64_t>(info.frames) : 0, "libsndfile"};
        } else {
            sndfile_text = sf_strerror(nullptr);
        }
    }
    if (!d.sf) {
        std::string e;
        if (path) {
            d.ff = ffmpeg::open(*path, &e);
        } else if (in && in->fd < 0 && !in->memory.empty()) {
            // Bytes in memory (a request's body): FFmpeg reads them from a memory file, and
            // from nothing else.
            auto fd = memory_file(in->memory);
            d.memory_file = fd.value, e = fd.error;
            if (fd.ok()) d.ff = ffmpeg::open("/proc/self/fd/" + std::to_string(d.memory_file), &e, ffmpeg::Access::ThisFileOnly);
        }
        if (!d.ff) {
            // A file neither reads: the WAV decoder's or libsndfile's reason, unless FFmpeg knows more.
            if (!refusal.empty()) return refusal;
            if (!path || (in && (e.rfind("not an audio file", 0) == 0 || e == "empty file"))) return sndfile_text;
            return e;
        }
        const ffmpeg::Info &i = ffmpeg::info(*d.ff);
        d.source = {i.sample_rate, i.channels, 0, i.frames, "ffmpeg"};
        if (i.codec == "pcm_u8") d.own_bits = 8;
        else if (i.codec == "pcm_s16le") d.own_bits = 16;
        else if (i.codec == "pcm_s24le") d.own_bits = 24;
        else d.own_float = i.codec == "pcm_f32le";
        d.source.bits = static_cast<std::uint16_t>(d.own_bits ? d.own_bits : d.own_float ? 32 : 0);
    }
    if (d.source.channels == 0 || d.source.channels > 65535 || d.source.sample_rate == 0) return "no audio channels";
    if (d.source.sample_rate == kRate) return "";
    auto resampler = new_resampler(d.source.sample_rate, d.source.channels);
    d.soxr = resampler.value;
    return resampler.error;
}

// The next samples of the decoder at 44.1 kHz, interleaved, into `out`: false, with `out`
// empty, once there are no more (and on an error, in *error).
bool next_block(Decoder &d, std::vector<std::int32_t> &out, std::string *error) {
    out.clear();
    if (d.done) return false;
    const std::size_t ch = d.source.channels;
    const auto finish = [&] {
        d.done = true;
        if (d.sf && d.source.frames > d.frames_read && d.warning.empty())
            d.warning = "truncated: " + std::to_string(d.frames_read) + " of " + std::to_string(d.source.frames) + " frames";
    };
    if (reads_int(d)) {
        const std::size_t got = d.ahead_int ? d.ahead_int->next(out) : read_int(d, out);
        d.frames_read += got;
        if (got == 0) finish();
        return got > 0;
    }
    const auto emit = [&](const float *x, std::size_t n) {
        const std::size_t at = out.size();
        out.resize(at + n);
        std::int32_t *o = out.data() + at;
        if (!d.soxr && d.own_bits) {
            const double scale = std::ldexp(1.0, d.own_bits - 1);
            for (std::size_t i = 0; i < n; ++i) o[i] = static_cast<std::int32_t>(std::lrint(x[i] * scale));
        } else if (!d.soxr && d.own_float) {
            for (std::size_t i = 0; i < n; ++i) o[i] = wav::float_to_i32(x[i]);
        } else {
            for (std::size_t i = 0; i < n; ++i) o[i] = full_scale(x[i]);
        }
    };
    const std::size_t got = d.ahead_float ? d.ahead_float->next(d.block) : read_float(d, d.block);
    d.frames_read += got;
    const bool end = got == 0;
    if (!d.soxr) {
        emit(d.block.data(), got * ch);
    } else {
        // All of the block; at the end, until the converter has given out what it holds.
        d.resampled.resize((static_cast<std::size_t>(kDecodeFrames * (double(kRate) / d.source.sample_rate)) + 64) * ch);
        const float *at = end ? nullptr : d.block.data();
        for (std::size_t left = got;;) {
            std::size_t used = 0, made = 0;
            if (soxr_error_t e = soxr_process(d.soxr, at, left, &used, d.resampled.data(), d.resampled.size() / ch, &made)) {
                *error = std::string("resampling: ") + e;
                return false;
            }
            emit(d.resampled.data(), made * ch);
            if (at) at += used * ch, left -= used;
            if (end ? made == 0 : left == 0) break;
        }
    }
    if (end) finish();
    return !out.empty() || !end;
}

// Every sample of the decoder at 44.1 kHz, to sink(samples, count) in blocks.
template <class Sink>
std::string decode_all(Decoder &d, Sink &&sink) {
    std::vector<std::int32_t> samples;
    std::string error;
    while (next_block(d, samples, &error))
        if (!samples.empty()) sink(samples.data(), samples.size());
    return error;
}

Expected<Analysis> analyse_decoded(Input *in, const std::string *path, const Route &r, unsigned jobs) {
    Decoder d;
    if (std::string e = open_decoder(d, in, path, r); !e.empty()) return {{}, e};
    if (jobs > 1) read_ahead(d);
    const auto frame_bytes = static_cast<std::uint32_t>(NOLK_AUDIO_SAMPLE_SIZE * d.source.channels);
    ChunkedSignature chunks(d.source.channels, frame_bytes, {}, jobs, ChunkedSignature::chunk_for(kChunkBudget, frame_bytes));
    std::vector<std::uint8_t> bytes;
    const std::string e = decode_all(d, [&](const std::int32_t *s, std::size_t n) {
        bytes.resize(n * NOLK_AUDIO_SAMPLE_SIZE);
        nolk_audio_pcm_from_samples(s, n, bytes.data());
        chunks.push(bytes);
    });
    if (!e.empty()) return {{}, e};
    auto a = finished(chunks, d.source, in ? in->error : std::string());
    if (a.ok()) a.value.warning = d.warning;
    return a;
}

Expected<Pcm> decode_decoded(Input *in, const std::string *path, const Route &r) {
    Decoder d;
    if (std::string e = open_decoder(d, in, path, r); !e.empty()) return {{}, e};
    std::vector<std::int32_t> all;
    if (d.source.frames) all.reserve(static_cast<std::size_t>(std::ceil(d.source.frames * (double(kRate) / d.source.sample_rate))) * d.source.channels + 64);
    const std::string e = decode_all(d, [&](const std::int32_t *s, std::size_t n) { all.insert(all.end(), s, s + n); });
    if (!e.empty()) return {{}, e};
    if (in && !in->error.empty()) return {{}, in->error};
    Pcm pcm;
    pcm.source = d.source;
    pcm.channels = d.source.channels;
    pcm.owned = pcm_bytes(all);
    pcm.bytes = pcm.owned;
    pcm.warning = d.warning;
    return {std::move(pcm), ""};
}

Expected<Analysis> analyse_routed(const Route &r, std::uint64_t data_at, Input &in, const std::string *path, unsigned jobs) {
    if (r.refused) return {{}, r.refusal};
    if (r.library) return analyse_wav(r.layout, data_at, in, jobs);
    return analyse_decoded(&in, path, r, jobs);
}

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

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

namespace {

Expected<Pcm> decode_wav_whole(std::span<const std::uint8_t> bytes, const Route &r) {
    std::int32_t status;
    Output stream = take(&status, [&](auto p, auto n) { return nolk_audio_decode_wav(bytes.data(), bytes.size(), p, n); });
    NolkAudioDecodedStream d{};
    if (status != NOLK_AUDIO_OK || nolk_audio_read_decoded_stream(stream.data(), stream.size(), &d) != 0)
        return {{}, refused(status)};
    Pcm pcm;
    pcm.source = wav_source(r.layout);
    pcm.channels = d.channels;
    pcm.decoded = std::move(stream);
    pcm.bytes = pcm.decoded.bytes().subspan(NOLK_AUDIO_DECODED_HEADER_SIZE);
    return {std::move(pcm), ""};
}

// An open regular file, and its layout found from a mapping of it that is let go at once: a WAV
// file's headers are read from it (a few pages); samples, and any other format's bytes, are
// read with pread in blocks. With `keep_whole`, a WAV file the library decodes keeps its mapping
// in `whole`, for the decoder to read without opening or parsing the file again.
struct Opened {
    Descriptor file{-1};
    Input in;
    Route route;
    std::uint64_t data_at = 0;
    FileBytes whole;
    std::string error;
};
void open_input(Opened &o, const std::string &path, bool keep_whole = false) {
    o.file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (o.file.fd < 0) return void(o.error = errno_text("cannot open"));
    struct stat st{};
    if (fstat(o.file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return void(o.error = "not a regular file");
    o.in.fd = o.file.fd, o.in.size = static_cast<std::uint64_t>(st.st_size);
    void *map = nullptr;
    if (o.in.size > 0) {
        map = mmap(nullptr, static_cast<std::size_t>(o.in.size), PROT_READ, MAP_PRIVATE, o.file.fd, 0);
        if (map == MAP_FAILED) return void(o.error = errno_text("cannot map"));
    }
    const std::span<const std::uint8_t> mapped(nolk_audio_input(static_cast<const std::uint8_t *>(map)),
                                               static_cast<std::size_t>(o.in.size));
    o.route = route(mapped);
    if (o.route.parsed) o.data_at = static_cast<std::uint64_t>(o.route.layout.data - mapped.data()), o.route.layout.data = nullptr;
    if (map && keep_whole && o.route.library) {
        madvise(map, static_cast<std::size_t>(o.in.size), MADV_WILLNEED);
        o.whole = FileBytes(static_cast<const std::uint8_t *>(map), static_cast<std::size_t>(o.in.size));
    } else if (map) {
        munmap(map, static_cast<std::size_t>(o.in.size));
    }
}

}  // namespace

Expected<Pcm> decode_pcm(std::span<const std::uint8_t> bytes) {
    const Route r = route(bytes);
    if (r.refused) return {{}, r.refusal};
    if (r.library) return decode_wav_whole(bytes, r);
    Input in;
    in.memory = bytes, in.size = bytes.size();
    return decode_decoded(&in, nullptr, r);
}

Expected<Pcm> load_pcm(const std::string &path) {
    if (path == "-") return decode_decoded(nullptr, &path, Route{});
    Opened o;
    open_input(o, path, true);
    if (!o.error.empty()) return {{}, o.error};
    if (o.route.refused) return {{}, o.route.refusal};
    if (!o.route.library) return decode_decoded(&o.in, &path, o.route);
    return decode_wav_whole(o.whole.bytes(), o.route);
}

struct PcmStream {
    Opened opened;
    Decoder decoder;
    std::vector<std::int32_t> samples;
};
void PcmStreamDeleter::operator()(PcmStream *s) const noexcept { delete s; }

Expected<PcmStreamPtr> open_pcm_stream(const std::string &path) {
    PcmStreamPtr s(new PcmStream);
    Input *in = nullptr;
    Route r;
    if (path != "-") {
        open_input(s->opened, path);
        if (!s->opened.error.empty()) return {{}, s->opened.error};
        r = s->opened.route;
        if (r.refused) return {{}, r.refusal};
        in = &s->opened.in;
    }
    if (std::string e = open_decoder(s->decoder, in, &path, r); !e.empty()) return {{}, e};
    return {std::move(s), ""};
}

const Source &stream_source(const PcmStream &s) { return s.decoder.source; }
const std::string &stream_warning(const PcmStream &s) { return s.decoder.warning; }

bool next_pcm(PcmStream &s, std::vector<std::uint8_t> &bytes, std::string *error) {
    bytes.clear();
    while (bytes.empty()) {
        if (!next_block(s.decoder, s.samples, error)) return false;
        bytes.resize(s.samples.size() * NOLK_AUDIO_SAMPLE_SIZE);
        nolk_audio_pcm_from_samples(s.samples.data(), s.samples.size(), bytes.data());
    }
    return true;
}

Expected<Native> decode_native(std::span<const std::uint8_t> bytes) {
    const Route r = route(bytes);
    Native n;
    if (r.parsed) {
        // The library's reader of each encoding, shifted up to the 32-bit scale.
        const wav::Layout &l = r.layout;
        n.source = wav_source(l);
        const std::size_t count = static_cast<std::size_t>(l.frames) * l.channels, size = l.bits_per_sample / 8;
        const unsigned shift = l.format == wav::SampleFormat::IeeeFloat ? 0 : 32 - l.bits_per_sample;
        std::vector<std::int32_t> s(count);
        wav::with_reader(l, [&](auto reader) {
            for (std::size_t i = 0; i < count; ++i)
                s[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(reader.read(l.data + i * size)) << shift);
        });
        n.pcm = pcm_bytes(s);
        return {std::move(n), ""};
    }
    if (r.refused) return {{}, r.refusal};
    Input in;
    in.memory = bytes, in.size = bytes.size();
    InputIo io_state{&in};
    SF_VIRTUAL_IO io = input_io();
    SF_INFO info{};
    SNDFILE *f = sf_open_virtual(&io, SFM_READ, &info, &io_state);
    if (!f) return {{}, r.refusal.empty() ? std::string(sf_strerror(nullptr)) : r.refusal};
    const std::unique_ptr<SNDFILE, int (*)(SNDFILE *)> closer(f, sf_close);
    n.source = {static_cast<std::uint32_t>(info.samplerate), static_cast<std::uint32_t>(info.channels), sndfile_bits(info.format),
                0, "libsndfile"};
    const std::size_t frames = info.frames > 0 ? static_cast<std::size_t>(info.frames) : 0;
    std::vector<std::int32_t> s(frames * n.source.channels);
    s.resize(static_cast<std::size_t>(sf_readf_int(f, s.data(), static_cast<sf_count_t>(frames))) * n.source.channels);
    n.source.frames = n.source.channels ? s.size() / n.source.channels : 0;
    n.pcm = pcm_bytes(s);
    return {std::move(n), ""};
}

Expected<Analysis> analyse(std::span<const std::uint8_t> bytes, unsigned jobs) {
    Input in;
    in.memory = bytes, in.size = bytes.size();
    const Route r = route(bytes);
    return analyse_routed(r, r.library ? static_cast<std::uint64_t>(r.layout.data - bytes.data()) : 0, in, nullptr, jobs);
}

Expected<Analysis> analyse_file(const std::string &path, unsigned jobs, std::optional<std::uint64_t> *hash) {
    if (path == "-") return analyse_decoded(nullptr, &path, Route{}, jobs);
    Opened o;
    open_input(o, path);
    if (!o.error.empty()) return {{}, o.error};
    const std::unique_ptr<XXH3_state_t, XXH_errorcode (*)(XXH3_state_t *)> state(hash ? XXH3_createState() : nullptr, XXH3_freeState);
    if (state) XXH3_64bits_reset(state.get()), o.in.hash = state.get();
    Expected<Analysis> a = analyse_routed(o.route, o.data_at, o.in, &path, jobs);
    if (hash) {
        o.in.finish_hash();
        if (!o.in.error.empty()) return {{}, o.in.error};
        *hash = XXH3_64bits_digest(state.get());
    }
    return a;
}

std::string reference_refusal(const Analysis &a) {
    if (signature_info(a.signature).peaks > 0) return "";
    char b[160];
    std::snprintf(b, sizeof b, "cannot be a reference: its signature has no peaks (%.3f s of audio: silent, or too short to analyse)",
                  a.source.seconds());
    return b;
}

std::string rate_warning(const Source &s) {
    if (s.sample_rate >= 1000 && s.sample_rate <= 768000) return "";
    return "sample rate " + std::to_string(s.sample_rate) + " Hz is outside 1 kHz to 768 kHz (is the header right?)";
}

std::string join_warnings(std::string a, const std::string &b) { return a.empty() ? b : b.empty() ? a : a + "; " + b; }

namespace {

// Every byte of `bytes` to fd, going on after interruptions and short writes.
std::string write_all(int fd, std::span<const std::uint8_t> bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno_text("write failed");
        if (n == 0) return "write failed: the file took no more bytes";
        done += static_cast<std::size_t>(n);
    }
    return "";
}

// Where a write to `path` lands: the path with every symbolic link on its last component
// followed (a link to a link, a link to a name not made yet), and what is there.
struct Target {
    std::string path;
    bool exists = false;
    struct stat st{};
    std::string error;
};

Target resolve_target(const std::string &path) {
    Target t;
    t.path = path;
    for (int hops = 0;; ++hops) {
        if (::lstat(t.path.c_str(), &t.st) != 0) {
            if (errno == ENOENT) return t;  // a new name (a link's target that is not there yet)
            t.error = errno_text("cannot write to " + t.path);
            return t;
        }
        if (!S_ISLNK(t.st.st_mode)) break;
        if (hops == 40) {
            errno = ELOOP;
            t.error = errno_text("cannot write to " + path);
            return t;
        }
        std::string to(static_cast<std::size_t>(t.st.st_size ? t.st.st_size : PATH_MAX) + 1, '\0');
        const ssize_t n = ::readlink(t.path.c_str(), to.data(), to.size());
        if (n < 0) {
            t.error = errno_text("cannot read the link " + t.path);
            return t;
        }
        to.resize(static_cast<std::size_t>(n));
        // A relative link is relative to the folder that holds it.
        const std::size_t slash = t.path.rfind('/');
        t.path = to.starts_with('/') || slash == std::string::npos ? to : t.path.substr(0, slash + 1) + to;
    }
    t.exists = true;
    return t;
}

}  // namespace

std::string output_is_input(const std::string &out, const std::vector<std::string> &inputs) {
    struct stat o{};
    if (out == "-" || ::stat(out.c_str(), &o) != 0) return "";  // not there yet: it is no input
    for (const std::string &in : inputs) {
        struct stat i{};
        if ((in == "-" ? ::fstat(STDIN_FILENO, &i) : ::stat(in.c_str(), &i)) != 0) continue;  // "-": standard input
        if (i.st_dev == o.st_dev && i.st_ino == o.st_ino)
            return in == out ? "is also an input: give another output"
                             : "is the same file as the input " + in + ": give another output";
    }
    return "";
}

std::string write_file(const std::string &path, std::span<const std::uint8_t> bytes) {
    const Target t = resolve_target(path);
    if (!t.error.empty()) return t.error;
    if (t.exists && S_ISDIR(t.st.st_mode)) return "is a folder";
    if (t.exists && !S_ISREG(t.st.st_mode)) {
        // A device, a FIFO, a socket: written through as it is, never replaced.
        const int fd = ::open(t.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return errno_text("cannot open " + t.path + " for writing");
        std::string e = write_all(fd, bytes);
        if (::close(fd) != 0 && e.empty()) e = errno_text("write failed");
        return e;
    }
    // A regular file or a new name: the bytes go to a new file beside it, made durable and then
    // renamed over it, so that the target holds either all that was there or all of the new.
    // A file that was there keeps its permission bits.
    const mode_t mode = t.exists ? (t.st.st_mode & 07777) : 0666;
    std::string tmp;
    int fd = -1;
    for (int n = 0; fd < 0 && n < 100; ++n) {
        tmp = t.path + ".tmp-" + std::to_string(::getpid()) + (n ? "-" + std::to_string(n) : "");
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) return errno_text("cannot create " + tmp);
    }
    if (fd < 0) return errno_text("cannot create " + tmp);
    if (t.exists) (void)::fchmod(fd, mode);  // the creation mode went through the umask
    std::string e = write_all(fd, bytes);
    if (e.empty() && ::fsync(fd) != 0) e = errno_text("write failed");
    if (::close(fd) != 0 && e.empty()) e = errno_text("write failed");
    if (e.empty() && ::rename(tmp.c_str(), t.path.c_str()) != 0) e = errno_text("cannot rename to " + t.path);
    if (!e.empty()) ::unlink(tmp.c_str());
    return e;
}

}  // namespace cli
