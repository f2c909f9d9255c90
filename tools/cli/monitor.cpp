// monitor: a timeline of the catalogue recordings heard in a long input or a live stream.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cmath>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "catalogue.hpp"
#include "common.hpp"
#include "input.hpp"
#include "monitor.hpp"
#include "records.hpp"
#include "stored.hpp"
#include "timeline.hpp"

namespace cli {
namespace {

using Json = nlohmann::ordered_json;

// ---- input ----------------------------------------------------------------------------------

// Bytes from a file descriptor, in blocks; a descriptor it opened is closed with it.
struct Reader {
    int fd = -1;
    bool owned = false;
    std::vector<std::uint8_t> pending;  // read ahead while looking at the header
    std::vector<std::uint8_t> *taken = nullptr;  // where the bytes read go too, while it is set
    std::string error;

    Reader() = default;
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    ~Reader() {
        if (owned) ::close(fd);
    }

    // Up to n bytes; fewer only at the end. An error is kept in `error`.
    std::size_t read(std::uint8_t *out, std::size_t n) {
        std::size_t got = std::min(n, pending.size());
        if (got) {
            std::memcpy(out, pending.data(), got);
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(got));
        }
        while (got < n) {
            const ssize_t r = ::read(fd, out + got, n - got);
            if (r == 0) break;
            if (r < 0) {
                if (errno == EINTR) continue;
                error = std::strerror(errno);
                break;
            }
            got += static_cast<std::size_t>(r);
        }
        if (taken) taken->insert(taken->end(), out, out + got);
        return got;
    }
    bool read_exact(std::uint8_t *out, std::size_t n) { return read(out, n) == n; }
    // Looks at the first n bytes without taking them.
    std::span<const std::uint8_t> peek(std::size_t n) {
        if (pending.size() < n) {
            std::vector<std::uint8_t> more(n - pending.size());
            std::vector<std::uint8_t> *const keep = std::exchange(taken, nullptr);
            const std::size_t got = read(more.data(), more.size());
            taken = keep;
            pending.insert(pending.end(), more.begin(), more.begin() + static_cast<std::ptrdiff_t>(got));
        }
        return {pending.data(), std::min(n, pending.size())};
    }
};

std::uint32_t le32(const std::uint8_t *p) { return nolk_audio_le32(p); }
std::uint16_t le16(const std::uint8_t *p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// A 44.1 kHz WAV stream: its header read, its data chunk handed over block by block as PCM, each
// block converted by the library's own decoder (a WAV file of the header and the block).
struct WavStream {
    std::vector<std::uint8_t> fmt;  // the whole fmt chunk, id and size included
    std::uint32_t channels = 0, block_align = 0;
    std::uint64_t data_left = 0;    // bytes of the data chunk still to come
    bool unknown_length = false;    // written to a pipe: read to the end
};

// The stream's header read up to its data chunk, or why it is not read here as a WAV stream.
Expected<WavStream> open_wav_stream(Reader &in) {
    Expected<WavStream> o;
    WavStream &w = o.value;
    const auto fail = [&o](std::string why) {
        o.error = std::move(why);
        return std::move(o);
    };
    std::uint8_t head[12];
    if (!in.read_exact(head, 12) || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
        return fail("not a RIFF/WAVE stream");
    for (;;) {
        std::uint8_t chunk[8];
        if (!in.read_exact(chunk, 8)) return fail("the stream ends before its data chunk");
        const std::uint32_t size = le32(chunk + 4);
        if (std::memcmp(chunk, "data", 4) == 0) {
            if (w.fmt.empty()) return fail("the data chunk comes before the fmt chunk");
            w.data_left = size;
            w.unknown_length = size == 0 || size == 0xFFFFFFFFu;
            return o;
        }
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 16 || size > 1024) return fail("an fmt chunk of " + std::to_string(size) + " bytes");
            // The chunk as the file holds it, with its pad byte when its size is odd.
            w.fmt.assign(chunk, chunk + 8);
            w.fmt.resize(8 + size + (size & 1));
            if (!in.read_exact(w.fmt.data() + 8, size + (size & 1))) return fail("the stream ends in its fmt chunk");
            // An extensible header names its format in the first two bytes of its subformat;
            // as a plain header it says the same to the decoder.
            if (le16(w.fmt.data() + 8) == 0xFFFE && size >= 40) {
                const std::uint16_t tag = le16(w.fmt.data() + 8 + 24);
                w.fmt.resize(8 + 16);
                nolk_audio_put_le32(w.fmt.data() + 4, 16);
                w.fmt[8] = static_cast<std::uint8_t>(tag), w.fmt[9] = static_cast<std::uint8_t>(tag >> 8);
            }
            w.channels = le16(w.fmt.data() + 10);
            w.block_align = le16(w.fmt.data() + 20);
            const std::uint32_t rate = le32(w.fmt.data() + 12);
            if (rate != NOLK_AUDIO_SAMPLE_RATE)
                return fail(std::to_string(rate) + " Hz: not read here, but decoded and resampled");
            if (w.channels == 0 || w.block_align == 0) return fail("an fmt chunk without channels or block size");
            continue;
        }
        // Any other chunk is skipped (with its pad byte).
        std::vector<std::uint8_t> skip(std::size_t{size} + (size & 1));
        if (!in.read_exact(skip.data(), skip.size())) return fail("the stream ends in a chunk before its data");
    }
}

// The next block of PCM (whole sample frames), empty at the end; `error` says why it stopped early.
std::vector<std::uint8_t> next_wav_block(Reader &in, WavStream &w, std::string &error) {
    const std::size_t want = std::max<std::size_t>(1, (1u << 16) / w.block_align) * w.block_align;
    std::size_t n = w.unknown_length ? want : static_cast<std::size_t>(std::min<std::uint64_t>(want, w.data_left));
    if (n == 0) return {};
    std::vector<std::uint8_t> file(12 + w.fmt.size() + 8 + n);
    const std::size_t got = in.read(file.data() + 12 + w.fmt.size() + 8, n);
    if (!in.error.empty()) return error = in.error, std::vector<std::uint8_t>{};
    if (!w.unknown_length) {
        w.data_left -= got;
        if (got < n) error = "the stream ends " + std::to_string(w.data_left) + " bytes before its data chunk does";
    }
    const std::size_t whole = got / w.block_align * w.block_align;
    if (w.unknown_length && got < n && whole != got)
        error = std::to_string(got - whole) + " bytes after the last whole sample frame";
    if (whole == 0) return {};
    file.resize(12 + w.fmt.size() + 8 + whole);
    std::memcpy(file.data(), "RIFF", 4), nolk_audio_put_le32(file.data() + 4, static_cast<std::uint32_t>(file.size() - 8));
    std::memcpy(file.data() + 8, "WAVE", 4);
    std::memcpy(file.data() + 12, w.fmt.data(), w.fmt.size());
    std::uint8_t *data = file.data() + 12 + w.fmt.size();
    std::memcpy(data, "data", 4), nolk_audio_put_le32(data + 4, static_cast<std::uint32_t>(whole));
    std::int32_t status;
    const Output decoded = take(&status, [&](auto p, auto len) { return nolk_audio_decode_wav(file.data(), file.size(), p, len); });
    NolkAudioDecodedStream d{};
    if (status != NOLK_AUDIO_OK || nolk_audio_read_decoded_stream(decoded.data(), decoded.size(), &d) != 0) {
        error = "the library cannot decode this WAV stream (status " + std::to_string(status) + ")";
        return {};
    }
    return {d.samples, d.samples + std::size_t{NOLK_AUDIO_SAMPLE_SIZE} * d.sample_count};
}

// Standard input in a format the monitor does not read as a stream itself (not WAV, or WAV at
// another rate): the bytes already read, then the rest of the stream, go on through a pipe that
// becomes standard input, for FFmpeg to decode. The feeding thread is left to end with the
// process: a live stream may never end.
std::string hand_stdin_to_decoder(std::vector<std::uint8_t> read_so_far) {
    int fds[2];
    const int original = ::dup(STDIN_FILENO);
    if (original < 0 || ::pipe(fds) != 0) return std::string("cannot pass standard input on: ") + std::strerror(errno);
    if (::dup2(fds[0], STDIN_FILENO) < 0) return std::string("cannot pass standard input on: ") + std::strerror(errno);
    ::close(fds[0]);
    std::signal(SIGPIPE, SIG_IGN);  // the decoder may stop reading first
    std::thread([bytes = std::move(read_so_far), from = original, to = fds[1]] {
        const auto put = [&](const std::uint8_t *p, std::size_t n) {
            while (n > 0) {
                const ssize_t w = ::write(to, p, n);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) return false;
                p += w, n -= static_cast<std::size_t>(w);
            }
            return true;
        };
        std::vector<std::uint8_t> block(std::size_t{1} << 16);
        bool ok = put(bytes.data(), bytes.size());
        while (ok) {
            const ssize_t r = ::read(from, block.data(), block.size());
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            ok = put(block.data(), static_cast<std::size_t>(r));
        }
        ::close(to), ::close(from);
    }).detach();
    return "";
}

// ---- output ---------------------------------------------------------------------------------

std::string clock_text(double seconds, bool hours_wide) {
    if (seconds < 0) seconds = 0;
    const auto tenths = static_cast<std::uint64_t>(std::llround(seconds * 10));
    const std::uint64_t h = tenths / 36000, m = tenths / 600 % 60, s = tenths / 10 % 60, t = tenths % 10;
    char b[40];
    std::snprintf(b, sizeof b, hours_wide ? "%02" PRIu64 ":%02" PRIu64 ":%02" PRIu64 ".%" PRIu64 : "%" PRIu64 ":%02" PRIu64 ":%02" PRIu64 ".%" PRIu64,
                  h, m, s, t);
    return b;
}

void print_segment(const Segment &s, const std::vector<std::string> &names, bool json) {
    const std::string from = clock_text(frame_seconds(s.start), true), to = clock_text(frame_seconds(s.end), true);
    if (json)
        std::puts(segment_json(s, s.known ? names[s.ref] : std::string()).dump().c_str());
    else if (s.known)
        std::printf("%s\u2013%s  %s  from %s  confidence %.1f\n", from.c_str(), to.c_str(), names[s.ref].c_str(),
                    clock_text(segment_position(s), false).c_str(),
                    s.confidence);
    else
        std::printf("%s\u2013%s  unknown\n", from.c_str(), to.c_str());
    std::fflush(stdout);  // each line as soon as it is decided
}

// The catalogue, loaded once into one builder: id = position. References whose stored
// signature the library refuses are named and left out.
struct References {
    Builder index;
    std::vector<std::string> names;
};
Expected<References> load_references(const std::string &file) {
    References r{Builder{nolk_audio_index_new()}, {}};
    auto db = open_catalogue(file, Mode::Read);
    if (!db.ok()) return {{}, db.error};
    const std::string e = for_each_signature(db.value, [&](std::int64_t, std::string name, std::span<const std::uint8_t> stream,
                                                           std::span<const std::uint8_t> bins) {
        if (add_stored_reference(r.index.get(), stream, bins) != NOLK_AUDIO_OK) {
            print_error(file, "reference " + name + ": stored signature fails validation; skipped");
            return true;
        }
        r.names.push_back(std::move(name));
        return true;
    });
    if (!e.empty()) return {{}, e};
    if (r.names.empty()) return {{}, "the catalogue holds no references"};
    return {std::move(r), {}};
}

// The input: a WAV stream or raw PCM read block by block; a file in any other format (or a
// WAV file at another rate) decoded and resampled block by block.
struct MonitorInput {
    Reader in;
    WavStream wav;
    PcmStreamPtr decoded;  // a file in a format that is not read as a WAV stream
    enum class Kind { Raw, Wav, Decoded } kind = Kind::Raw;
    std::uint32_t channels = 0;

    // The next block into the emptied `block`; false once no more will come, with `error` set
    // when the input broke off.
    bool next(std::vector<std::uint8_t> &block, std::string &error) {
        constexpr std::size_t kBlock = std::size_t{1} << 16;
        if (kind == Kind::Wav) {
            block = next_wav_block(in, wav, error);
            return !block.empty() && error.empty();
        }
        if (kind == Kind::Raw) {
            block.resize(kBlock);
            block.resize(in.read(block.data(), kBlock));
            if (!in.error.empty()) error = in.error;
            return block.size() == kBlock && error.empty();
        }
        return next_pcm(*decoded, block, &error);
    }
};
Expected<std::unique_ptr<MonitorInput>> open_input(const MonitorOptions &o) {
    auto m = std::make_unique<MonitorInput>();
    Reader &in = m->in;
    const bool from_stdin = o.input == "-";
    if (from_stdin) {
        in.fd = STDIN_FILENO;
    } else {
        in.fd = ::open(o.input.c_str(), O_RDONLY | O_CLOEXEC);
        if (in.fd < 0) return {{}, std::strerror(errno)};
        in.owned = true;
    }
    using Kind = MonitorInput::Kind;
    if (o.raw_channels) {
        m->kind = Kind::Raw, m->channels = static_cast<std::uint32_t>(o.raw_channels);
        return {std::move(m), {}};
    }
    const auto head = in.peek(12);
    const bool is_wav = head.size() == 12 && std::memcmp(head.data(), "RIFF", 4) == 0 && std::memcmp(head.data() + 8, "WAVE", 4) == 0;
    std::string why;
    std::vector<std::uint8_t> header;  // what the WAV reader took, should it give up
    in.taken = &header;
    if (is_wav) {
        auto opened = open_wav_stream(in);
        why = std::move(opened.error);
        m->wav = std::move(opened.value);
    }
    in.taken = nullptr;
    if (is_wav && why.empty()) {
        m->kind = Kind::Wav, m->channels = m->wav.channels;
        return {std::move(m), {}};
    }
    if (from_stdin) {
        // Decoded, and resampled, by FFmpeg from what has come so far and what follows.
        header.insert(header.end(), in.pending.begin(), in.pending.end());
        if (std::string e = hand_stdin_to_decoder(std::move(header)); !e.empty()) return {{}, e};
    }
    auto stream = open_pcm_stream(from_stdin ? "-" : o.input);
    if (!stream.ok()) return {{}, stream.error + (from_stdin && !is_wav ? " (for raw 32-bit PCM give --raw-channels N)" : "")};
    m->decoded = std::move(stream.value);
    m->kind = Kind::Decoded, m->channels = stream_source(*m->decoded).channels;
    return {std::move(m), {}};
}

// The closing line, or the JSON summary with the error that stopped the input, if one did.
void print_summary(const TimelineRun &run, std::size_t references, double seconds, const std::string &input_name, bool json) {
    const double audio = frame_seconds(run.frames);
    if (json) {
        Json j = {{"summary", summary_json(run, references, seconds)}};
        if (!run.error.empty()) j["error"] = input_name + ": " + run.error;
        std::puts(j.dump().c_str());
    } else {
        std::printf("%zu segments: %s identified, %s unknown, in %s of input (%zu windows against %zu references, %.0f\u00d7 real time)\n",
                    run.segments, clock_text(frame_seconds(run.known_frames), true).c_str(),
                    clock_text(frame_seconds(run.unknown_frames), true).c_str(), clock_text(audio, true).c_str(), run.windows,
                    references, seconds > 0 ? audio / seconds : 0.0);
    }
}

}  // namespace

int cmd_monitor(const MonitorOptions &o) {
    const auto started = std::chrono::steady_clock::now();
    auto refs = load_references(o.catalogue);
    if (!refs.ok()) return print_error(o.catalogue, refs.error), kFailed;
    const std::vector<std::string> &names = refs.value.names;
    const std::string input_name = o.input == "-" ? "standard input" : o.input;
    auto input = open_input(o);
    if (!input.ok()) return print_error(input_name, input.error), kFailed;
    MonitorInput &in = *input.value;

    const TimelineRun run = run_timeline(
        refs.value.index.get(), in.channels, window_plan(o.window, o.hop), gap_frames(o.min_gap), o.exhaustive,
        [&](std::vector<std::uint8_t> &block, std::string &error) { return in.next(block, error); },
        [&](const Segment &s) { print_segment(s, names, o.json); });

    print_summary(run, names.size(), since(started), input_name, o.json);
    if (in.decoded) print_warning(input_name, stream_warning(*in.decoded));
    if (!run.error.empty()) print_error(input_name, run.error);
    return flush_stdout() && run.error.empty() ? kOk : kFailed;
}

}  // namespace cli
