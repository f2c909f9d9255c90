#include "audio.hpp"

#include <fcntl.h>
#include <samplerate.h>
#include <sndfile.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "error.hpp"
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
        r.refused = layout.error().kind != error::Kind::Unsupported;
    }
    return r;
}

// libsndfile reading from memory, so that the file is read once.
struct Memory {
    std::span<const std::uint8_t> bytes;
    sf_count_t at = 0;
};
SF_VIRTUAL_IO memory_io() {
    SF_VIRTUAL_IO io{};
    io.get_filelen = [](void *u) -> sf_count_t { return static_cast<sf_count_t>(static_cast<Memory *>(u)->bytes.size()); };
    io.seek = [](sf_count_t off, int whence, void *u) -> sf_count_t {
        auto *m = static_cast<Memory *>(u);
        const sf_count_t size = static_cast<sf_count_t>(m->bytes.size());
        const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->at : size;
        m->at = std::clamp<sf_count_t>(base + off, 0, size);
        return m->at;
    };
    io.read = [](void *p, sf_count_t n, void *u) -> sf_count_t {
        auto *m = static_cast<Memory *>(u);
        const sf_count_t got = std::min<sf_count_t>(n, static_cast<sf_count_t>(m->bytes.size()) - m->at);
        std::memcpy(p, m->bytes.data() + m->at, static_cast<std::size_t>(got));
        m->at += got;
        return got;
    };
    io.write = [](const void *, sf_count_t, void *) -> sf_count_t { return 0; };
    io.tell = [](void *u) -> sf_count_t { return static_cast<Memory *>(u)->at; };
    return io;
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

struct Sndfile {
    Memory memory;
    SF_VIRTUAL_IO io = memory_io();
    SF_INFO info{};
    SNDFILE *f = nullptr;
    explicit Sndfile(std::span<const std::uint8_t> bytes) : memory{bytes} { f = sf_open_virtual(&io, SFM_READ, &info, &memory); }
    ~Sndfile() {
        if (f) sf_close(f);
    }
    Source source() const {
        return {static_cast<std::uint32_t>(info.samplerate), static_cast<std::uint32_t>(info.channels),
                sndfile_bits(info.format), info.frames > 0 ? static_cast<std::uint64_t>(info.frames) : 0, "libsndfile"};
    }
    std::size_t frames() const { return info.frames > 0 ? static_cast<std::size_t>(info.frames) : 0; }
};

Expected<Pcm> decode_with_sndfile(std::span<const std::uint8_t> bytes, const std::string &refusal) {
    Sndfile sf(bytes);
    if (!sf.f) return {{}, refusal.empty() ? std::string(sf_strerror(nullptr)) : refusal};
    Pcm pcm;
    pcm.source = sf.source();
    pcm.channels = pcm.source.channels;
    const std::size_t frames = sf.frames(), ch = pcm.channels;
    std::vector<std::int32_t> samples;
    if (sf.info.samplerate == static_cast<int>(kRate)) {
        samples.resize(frames * ch);
        samples.resize(static_cast<std::size_t>(sf_readf_int(sf.f, samples.data(), static_cast<sf_count_t>(frames))) * ch);
    } else {
        std::vector<float> in(frames * ch);
        const sf_count_t got = sf_readf_float(sf.f, in.data(), static_cast<sf_count_t>(frames));
        const double ratio = double(kRate) / sf.info.samplerate;
        std::vector<float> out(static_cast<std::size_t>(std::ceil(got * ratio) + 16) * ch);
        SRC_DATA d{};
        d.data_in = in.data();
        d.input_frames = got;
        d.data_out = out.data();
        d.output_frames = static_cast<long>(out.size() / ch);
        d.src_ratio = ratio;
        if (const int e = src_simple(&d, SRC_SINC_MEDIUM_QUALITY, sf.info.channels); e != 0)
            return {{}, std::string("resampling: ") + src_strerror(e)};
        samples.resize(static_cast<std::size_t>(d.output_frames_gen) * ch);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const double x = std::clamp(static_cast<double>(out[i]), -1.0, 1.0);
            samples[i] = static_cast<std::int32_t>(std::lrint(x * 2147483647.0));
        }
    }
    pcm.owned = pcm_bytes(samples);
    pcm.bytes = pcm.owned;
    return {std::move(pcm), ""};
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

Expected<Analysis> finished(ChunkedSignature &chunks, Source source, Input &in) {
    ParallelSignature sig = chunks.finish();
    if (!in.error.empty()) return {{}, in.error};
    if (sig.status != NOLK_AUDIO_OK) return {{}, "the library refused the audio (status " + std::to_string(sig.status) + ")"};
    return {{std::move(sig.stream), std::move(source)}, ""};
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
    return finished(chunks, wav_source(l), in);
}

// Anything libsndfile reads: decoded in blocks, resampled to 44.1 kHz block by block where the
// file has another rate (the same samples as one conversion of the whole file).
Expected<Analysis> analyse_sndfile(Input &in, const std::string &refusal, unsigned jobs) {
    InputIo io_state{&in};
    SF_VIRTUAL_IO io = input_io();
    SF_INFO info{};
    SNDFILE *f = sf_open_virtual(&io, SFM_READ, &info, &io_state);
    if (!f) return {{}, refusal.empty() ? std::string(sf_strerror(nullptr)) : refusal};
    const std::unique_ptr<SNDFILE, int (*)(SNDFILE *)> closer(f, sf_close);
    const Source source{static_cast<std::uint32_t>(info.samplerate), static_cast<std::uint32_t>(info.channels),
                        sndfile_bits(info.format), info.frames > 0 ? static_cast<std::uint64_t>(info.frames) : 0, "libsndfile"};
    const std::size_t ch = source.channels;
    const auto frame_bytes = static_cast<std::uint32_t>(NOLK_AUDIO_SAMPLE_SIZE * ch);
    ChunkedSignature chunks(source.channels, frame_bytes, {}, jobs, ChunkedSignature::chunk_for(kChunkBudget, frame_bytes));
    std::vector<std::int32_t> samples;
    std::vector<std::uint8_t> bytes;
    const auto push = [&](std::size_t n) {
        bytes.resize(n * NOLK_AUDIO_SAMPLE_SIZE);
        nolk_audio_pcm_from_samples(samples.data(), n, bytes.data());
        chunks.push(bytes);
    };
    if (info.samplerate == static_cast<int>(kRate)) {
        samples.resize(kDecodeFrames * ch);
        while (const sf_count_t got = sf_readf_int(f, samples.data(), kDecodeFrames))
            push(static_cast<std::size_t>(got) * ch);
        return finished(chunks, source, in);
    }
    const double ratio = double(kRate) / info.samplerate;
    int e = 0;
    const std::unique_ptr<SRC_STATE, SRC_STATE *(*)(SRC_STATE *)> src(src_new(SRC_SINC_MEDIUM_QUALITY, info.channels, &e), src_delete);
    if (!src) return {{}, std::string("resampling: ") + src_strerror(e)};
    std::vector<float> block(kDecodeFrames * ch), out((static_cast<std::size_t>(std::ceil(kDecodeFrames * ratio)) + 64) * ch);
    samples.resize(out.size());
    for (bool end = false; !end;) {
        const sf_count_t got = sf_readf_float(f, block.data(), kDecodeFrames);
        end = got == 0;
        SRC_DATA d{};
        d.data_in = block.data(), d.input_frames = got, d.src_ratio = ratio, d.end_of_input = end;
        // Until the block is used up; after the end, until the converter has nothing left.
        for (;;) {
            d.data_out = out.data(), d.output_frames = static_cast<long>(out.size() / ch);
            if (const int err = src_process(src.get(), &d); err != 0) return {{}, std::string("resampling: ") + src_strerror(err)};
            const std::size_t n = static_cast<std::size_t>(d.output_frames_gen) * ch;
            for (std::size_t i = 0; i < n; ++i)
                samples[i] = static_cast<std::int32_t>(std::lrint(std::clamp(static_cast<double>(out[i]), -1.0, 1.0) * 2147483647.0));
            if (n) push(n);
            d.data_in += d.input_frames_used * static_cast<long>(ch);
            d.input_frames -= d.input_frames_used;
            if (end ? d.output_frames_gen == 0 : d.input_frames == 0) break;
        }
    }
    return finished(chunks, source, in);
}

Expected<Analysis> analyse_routed(const Route &r, std::uint64_t data_at, Input &in, unsigned jobs) {
    if (r.refused) return {{}, r.refusal};
    if (r.library) return analyse_wav(r.layout, data_at, in, jobs);
    return analyse_sndfile(in, r.refusal, jobs);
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

Expected<Pcm> decode_pcm(std::span<const std::uint8_t> bytes) {
    const Route r = route(bytes);
    if (r.refused) return {{}, r.refusal};
    if (!r.library) return decode_with_sndfile(bytes, r.refusal);
    std::int32_t status;
    Output stream = take(&status, [&](auto p, auto n) { return nolk_audio_decode_wav(bytes.data(), bytes.size(), p, n); });
    NolkAudioDecodedStream d{};
    if (status != NOLK_AUDIO_OK || nolk_audio_read_decoded_stream(stream.data(), stream.size(), &d) != 0)
        return {{}, "the library refused the audio (status " + std::to_string(status) + ")"};
    Pcm pcm;
    pcm.source = wav_source(r.layout);
    pcm.channels = d.channels;
    pcm.decoded = std::move(stream);
    pcm.bytes = pcm.decoded.bytes().subspan(NOLK_AUDIO_DECODED_HEADER_SIZE);
    return {std::move(pcm), ""};
}

Expected<Pcm> load_pcm(const std::string &path) {
    auto file = read_file(path);
    if (!file.ok()) return {{}, file.error};
    return decode_pcm(file.value.bytes());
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
    Sndfile sf(bytes);
    if (!sf.f) return {{}, r.refusal.empty() ? std::string(sf_strerror(nullptr)) : r.refusal};
    n.source = sf.source();
    std::vector<std::int32_t> s(sf.frames() * n.source.channels);
    s.resize(static_cast<std::size_t>(sf_readf_int(sf.f, s.data(), static_cast<sf_count_t>(sf.frames()))) * n.source.channels);
    n.source.frames = n.source.channels ? s.size() / n.source.channels : 0;
    n.pcm = pcm_bytes(s);
    return {std::move(n), ""};
}

Expected<Analysis> analyse(std::span<const std::uint8_t> bytes, unsigned jobs) {
    Input in;
    in.memory = bytes, in.size = bytes.size();
    const Route r = route(bytes);
    return analyse_routed(r, r.library ? static_cast<std::uint64_t>(r.layout.data - bytes.data()) : 0, in, jobs);
}

Expected<Analysis> analyse_file(const std::string &path, unsigned jobs, std::optional<std::uint64_t> *hash) {
    const Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return {{}, errno_text("cannot open")};
    struct stat st{};
    if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return {{}, "not a regular file"};
    Input in;
    in.fd = file.fd, in.size = static_cast<std::uint64_t>(st.st_size);
    const std::unique_ptr<XXH3_state_t, XXH_errorcode (*)(XXH3_state_t *)> state(hash ? XXH3_createState() : nullptr, XXH3_freeState);
    if (state) XXH3_64bits_reset(state.get()), in.hash = state.get();
    // The file is mapped only to find its layout: a WAV file's headers are read from the mapping
    // (a few pages), its samples and any other format's bytes with pread, in blocks.
    Route r;
    std::uint64_t data_at = 0;
    {
        void *map = nullptr;
        if (in.size > 0) {
            map = mmap(nullptr, static_cast<std::size_t>(in.size), PROT_READ, MAP_PRIVATE, file.fd, 0);
            if (map == MAP_FAILED) return {{}, errno_text("cannot map")};
        }
        const std::span<const std::uint8_t> mapped(nolk_audio_input(static_cast<const std::uint8_t *>(map)),
                                                   static_cast<std::size_t>(in.size));
        r = route(mapped);
        if (r.library) data_at = static_cast<std::uint64_t>(r.layout.data - mapped.data()), r.layout.data = nullptr;
        if (map) munmap(map, static_cast<std::size_t>(in.size));
    }
    Expected<Analysis> a = analyse_routed(r, data_at, in, jobs);
    if (hash) {
        in.finish_hash();
        if (!in.error.empty()) return {{}, in.error};
        *hash = XXH3_64bits_digest(state.get());
    }
    return a;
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
