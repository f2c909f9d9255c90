// The signature of a long input in chunks, on several threads, through the public C interface.
//
// An analysis frame's band powers depend only on its own samples, and whether a frame holds a
// peak only on the frames within 4 of it. So the frames can be cut into chunks, each analysed
// on its own with 4 frames of margin on both sides (fewer at the input's ends, where the
// whole-input analysis has no more either), and of each chunk's peaks only those of its own
// frames kept: the peaks put together are exactly the whole-input signature, and the band mask
// follows from them. Each peak's bin comes from the same analysis of its frame, so the bins of
// the peaks kept are exactly the whole-input bins stream too.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "nolk_audio.h"
#include "nolk_audio_streams.h"
#include "pool.hpp"

namespace cli {

// Frames a peak looks at on each side: the margin a chunk carries.
inline constexpr std::uint64_t kPeakNeighbourhood = 4;

// Analysis frames of `sample_frames` sample frames.
inline std::uint64_t analysis_frames(std::uint64_t sample_frames) {
    return sample_frames < NOLK_AUDIO_FRAME_LENGTH ? 0 : (sample_frames - NOLK_AUDIO_FRAME_LENGTH) / NOLK_AUDIO_HOP + 1;
}

// The signature stream of `frames` analysis frames holding `peaks` (ascending by frame, then
// band), with the band mask the library gives them: the band (mod 64) of the first peak of
// every frame.
inline std::vector<std::uint8_t> signature_stream_of(std::uint64_t frames, std::span<const NolkAudioPeak> peaks) {
    std::vector<std::uint8_t> stream(NOLK_AUDIO_SIGNATURE_HEADER_SIZE + NOLK_AUDIO_SIGNATURE_PEAK_SIZE * peaks.size());
    std::uint8_t *w = stream.data();
    nolk_audio_put_be32(w, static_cast<std::uint32_t>(frames));
    nolk_audio_put_be32(w + 4, static_cast<std::uint32_t>(peaks.size()));
    std::uint64_t mask = 0;
    std::uint8_t *r = w + NOLK_AUDIO_SIGNATURE_HEADER_SIZE;
    for (std::size_t i = 0; i < peaks.size(); ++i) {
        const NolkAudioPeak &peak = peaks[i];
        if (i == 0 || peak.frame != peaks[i - 1].frame) mask |= std::uint64_t{1} << (peak.band % 64);
        nolk_audio_put_be32(r, peak.frame);
        r[4] = static_cast<std::uint8_t>(peak.band >> 8), r[5] = static_cast<std::uint8_t>(peak.band);
        r += NOLK_AUDIO_SIGNATURE_PEAK_SIZE;
    }
    nolk_audio_put_be32(w + 8, static_cast<std::uint32_t>(mask >> 32));
    nolk_audio_put_be32(w + 12, static_cast<std::uint32_t>(mask));
    return stream;
}

// The bins stream of peaks whose bins are `bins`, in the signature's order.
inline std::vector<std::uint8_t> bins_stream_of(std::span<const std::uint16_t> bins) {
    std::vector<std::uint8_t> stream(NOLK_AUDIO_BINS_HEADER_SIZE + NOLK_AUDIO_BIN_SIZE * bins.size());
    nolk_audio_put_be32(stream.data(), static_cast<std::uint32_t>(bins.size()));
    std::uint8_t *w = stream.data() + NOLK_AUDIO_BINS_HEADER_SIZE;
    for (const std::uint16_t b : bins) w[0] = static_cast<std::uint8_t>(b >> 8), w[1] = static_cast<std::uint8_t>(b), w += NOLK_AUDIO_BIN_SIZE;
    return stream;
}

struct ParallelSignature {
    std::int32_t status = NOLK_AUDIO_OK;  // the library's status for a chunk it refused
    std::vector<std::uint8_t> stream;     // the signature stream, when status is 0
    std::vector<std::uint8_t> bins;       // the bins stream of its peaks, when status is 0
};

// The signature of an input that arrives in blocks, analysed in chunks as they fill, on up to
// `jobs` threads: byte for byte the library's single call over the whole input, with working
// memory bounded by the chunks in flight (jobs + 2) whatever the input's length. Beside it, the
// bins stream of one nolk_audio_fine_signature_* call over the whole input.
//
// The blocks are either interleaved 32-bit little-endian PCM (nolk_audio_fine_signature_pcm), or
// the sample bytes of a WAV file's data chunk, passed on with `wav_header` (a canonical 44-byte
// header of the file's format) in front of every chunk (nolk_audio_fine_signature_wav).
class ChunkedSignature {
public:
    ChunkedSignature(std::uint32_t channels, std::uint32_t frame_bytes, std::vector<std::uint8_t> wav_header,
                     unsigned jobs, std::uint64_t chunk_frames)
        : channels_(channels), frame_bytes_(frame_bytes), header_(std::move(wav_header)),
          chunk_(std::max<std::uint64_t>(chunk_frames, 1)), jobs_(std::max(jobs, 1u)) {
        cur_.bytes.reserve(capacity());
        cur_.bytes.assign(header_.begin(), header_.end());
        if (jobs_ > 1) workers_.emplace(jobs_, [this] { work(); });
    }
    ChunkedSignature(const ChunkedSignature &) = delete;
    ChunkedSignature &operator=(const ChunkedSignature &) = delete;
    ~ChunkedSignature() { stop(); }

    // Chunk length for a budget of `bytes` per chunk buffer: at least 16 frames.
    static std::uint64_t chunk_for(std::size_t bytes, std::uint32_t frame_bytes) {
        const std::uint64_t per_frame = std::uint64_t{NOLK_AUDIO_HOP} * std::max<std::uint32_t>(frame_bytes, 1);
        return std::max<std::uint64_t>(16, bytes / per_frame > 2 * kPeakNeighbourhood + 1 ? bytes / per_frame - 2 * kPeakNeighbourhood - 1 : 0);
    }

    // Appends sample bytes; a sample frame may be split across calls.
    void push(std::span<const std::uint8_t> b) {
        while (!b.empty()) {
            const std::size_t want = static_cast<std::size_t>(full_end() - cur_.from) * frame_bytes_ + header_.size();
            const std::size_t n = std::min(b.size(), want - cur_.bytes.size());
            cur_.bytes.insert(cur_.bytes.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
            b = b.subspan(n), pushed_ += n;
            if (cur_.bytes.size() == want) next_chunk();
        }
    }

    // The signature of everything pushed. The object is spent afterwards.
    ParallelSignature finish() {
        const std::uint64_t frames = analysis_frames(pushed_ / frame_bytes_);
        ParallelSignature out;
        if (next_ == 0) {
            // The whole input is the one chunk: the single call, with the library's own answer
            // for input too short to hold a frame.
            cur_.bytes.resize(header_.size() + static_cast<std::size_t>(pushed_ / frame_bytes_) * frame_bytes_);
            Part p = analyse(cur_, &out.stream, &out.bins);
            out.status = p.status;
            return out;
        }
        if (cur_.own_first < frames) {
            cur_.own_end = frames;
            cur_.bytes.resize(header_.size() + static_cast<std::size_t>(pushed_ / frame_bytes_ - cur_.from) * frame_bytes_);
            dispatch(std::move(cur_));
        }
        stop();
        std::size_t count = 0;
        for (const Part &p : parts_) {
            if (p.status != NOLK_AUDIO_OK) return out.status = p.status, out;
            count += p.peaks.size();
        }
        std::vector<NolkAudioPeak> all;
        std::vector<std::uint16_t> bins;
        all.reserve(count), bins.reserve(count);
        for (const Part &p : parts_) {
            all.insert(all.end(), p.peaks.begin(), p.peaks.end());
            bins.insert(bins.end(), p.bins.begin(), p.bins.end());
        }
        out.stream = signature_stream_of(frames, all);
        out.bins = bins_stream_of(bins);
        return out;
    }

private:
    struct Chunk {
        std::uint64_t index = 0, own_first = 0, own_end = 0;
        std::uint64_t first = 0, from = 0;  // its first analysis frame and sample frame
        std::vector<std::uint8_t> bytes;    // the header, if any, then sample frames from `from`
    };
    struct Part {
        std::int32_t status = NOLK_AUDIO_OK;
        std::vector<NolkAudioPeak> peaks;
        std::vector<std::uint16_t> bins;  // bins[i] is peaks[i]'s
    };

    // The bytes of a full chunk: the header, its own frames, the margins and a frame's tail.
    std::size_t capacity() const {
        return header_.size() + static_cast<std::size_t>((chunk_ + 2 * kPeakNeighbourhood - 1) * NOLK_AUDIO_HOP +
                                                         NOLK_AUDIO_FRAME_LENGTH) * frame_bytes_;
    }
    // The sample frame after the last one chunk `cur_` needs while more input may follow.
    std::uint64_t full_end() const {
        return (cur_.own_first + chunk_ + kPeakNeighbourhood - 1) * NOLK_AUDIO_HOP + NOLK_AUDIO_FRAME_LENGTH;
    }

    void next_chunk() {
        Chunk next;
        next.index = cur_.index + 1;
        next.own_first = cur_.own_first + chunk_;
        next.first = next.own_first >= kPeakNeighbourhood ? next.own_first - kPeakNeighbourhood : 0;
        next.from = next.first * NOLK_AUDIO_HOP;
        // The frames both chunks need, kept aside so that the full chunk goes before the next
        // one is allocated.
        const auto keep = cur_.bytes.begin() + static_cast<std::ptrdiff_t>(header_.size() + (next.from - cur_.from) * frame_bytes_);
        overlap_.assign(keep, cur_.bytes.end());
        cur_.own_end = cur_.own_first + chunk_;
        ++next_;
        dispatch(std::move(cur_));
        next.bytes = spare();
        next.bytes.reserve(capacity());
        next.bytes.assign(header_.begin(), header_.end());
        next.bytes.insert(next.bytes.end(), overlap_.begin(), overlap_.end());
        cur_ = std::move(next);
    }

    // The chunk's peaks and bins; with `whole` and `whole_bins`, the chunk is the whole input and
    // its streams are kept as the library gave them.
    Part analyse(Chunk &c, std::vector<std::uint8_t> *whole, std::vector<std::uint8_t> *whole_bins) const {
        Part part;
        std::uint8_t *p = nullptr, *b = nullptr;
        std::size_t n = 0, bn = 0;
        if (!header_.empty()) {
            const std::uint32_t data = static_cast<std::uint32_t>(c.bytes.size() - header_.size());
            nolk_audio_put_le32(c.bytes.data() + 4, data + static_cast<std::uint32_t>(header_.size()) - 8);
            nolk_audio_put_le32(c.bytes.data() + header_.size() - 4, data);
            part.status = nolk_audio_fine_signature_wav(c.bytes.data(), c.bytes.size(), &p, &n, &b, &bn);
        } else {
            part.status = nolk_audio_fine_signature_pcm(nolk_audio_input(c.bytes.data()), c.bytes.size(), channels_, &p, &n, &b, &bn);
        }
        if (part.status != NOLK_AUDIO_OK) return part;
        NolkAudioSignatureStream s{};
        NolkAudioBinsStream bs{};
        if (whole) {
            whole->assign(p, p + n), whole_bins->assign(b, b + bn);
        } else if (nolk_audio_read_signature_stream(p, n, &s) == 0 && nolk_audio_read_bins_stream(b, bn, &bs) == 0 &&
                   bs.peak_count == s.peak_count) {
            for (std::uint32_t i = 0; i < s.peak_count; ++i) {
                NolkAudioPeak peak = nolk_audio_signature_peak(&s, i);
                peak.frame += static_cast<std::uint32_t>(c.first);
                if (peak.frame >= c.own_first && peak.frame < c.own_end) part.peaks.push_back(peak), part.bins.push_back(nolk_audio_bin(&bs, i));
            }
        } else {
            part.status = NOLK_AUDIO_FAILED;  // streams the library does not give
        }
        nolk_audio_free(p, n);
        nolk_audio_free(b, bn);
        return part;
    }

    void dispatch(Chunk c) {
        if (jobs_ == 1) {
            if (parts_.size() <= c.index) parts_.resize(c.index + 1);
            parts_[c.index] = analyse(c, nullptr, nullptr);
            spare_.push_back(std::move(c.bytes));
            return;
        }
        std::unique_lock lock(m_);
        // One chunk waits while every thread works on one and the next fills: the memory in
        // flight is jobs + 2 chunks.
        room_.wait(lock, [&] { return queue_.empty(); });
        if (parts_.size() <= c.index) parts_.resize(c.index + 1);
        queue_.push_back(std::move(c));
        ready_.notify_one();
    }

    void work() {
        for (;;) {
            Chunk c;
            {
                std::unique_lock lock(m_);
                ready_.wait(lock, [&] { return done_ || !queue_.empty(); });
                if (queue_.empty()) return;
                c = std::move(queue_.front());
                queue_.pop_front();
                room_.notify_one();
            }
            Part part = analyse(c, nullptr, nullptr);
            std::lock_guard lock(m_);
            parts_[c.index] = std::move(part);
            spare_.push_back(std::move(c.bytes));
        }
    }

    std::vector<std::uint8_t> spare() {
        std::lock_guard lock(m_);
        if (spare_.empty()) return {};
        std::vector<std::uint8_t> b = std::move(spare_.back());
        spare_.pop_back();
        return b;
    }

    void stop() {
        {
            std::lock_guard lock(m_);
            done_ = true;
        }
        ready_.notify_all();
        workers_.reset();
    }

    std::uint32_t channels_, frame_bytes_;
    std::vector<std::uint8_t> header_, overlap_;
    std::uint64_t chunk_;
    unsigned jobs_;
    std::uint64_t pushed_ = 0, next_ = 0;  // bytes of samples so far; chunks dispatched
    Chunk cur_;
    std::vector<Part> parts_;
    std::mutex m_;
    std::condition_variable ready_, room_;
    std::deque<Chunk> queue_;
    std::vector<std::vector<std::uint8_t>> spare_;
    bool done_ = false;
    std::optional<Threads> workers_;  // with more than one job
};

// Blocks read ahead on a thread of their own, a few at a time, so that decoding runs beside
// resampling and analysis instead of before them. read(block) fills the block and returns its
// frames, 0 at the end; the blocks come out in order.
template <class T>
class ReadAhead {
public:
    using Read = std::function<std::size_t(std::vector<T> &)>;
    explicit ReadAhead(Read read) : read_(std::move(read)), thread_([this] { run(); }) {}
    ReadAhead(const ReadAhead &) = delete;
    ReadAhead &operator=(const ReadAhead &) = delete;
    ~ReadAhead() {
        {
            std::lock_guard lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    // The next block into `block` (its old storage is kept for reuse): its frames, 0 at the end.
    std::size_t next(std::vector<T> &block) {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return !full_.empty(); });
        auto [frames, b] = std::move(full_.front());
        full_.pop_front();
        if (frames) spare_.push_back(std::move(block)), block = std::move(b);
        else full_.emplace_front(0, std::vector<T>());  // the end stays the end
        cv_.notify_all();
        return frames;
    }

private:
    static constexpr std::size_t kAhead = 8;
    void run() {
        for (;;) {
            std::vector<T> b;
            {
                std::unique_lock lock(m_);
                cv_.wait(lock, [&] { return stop_ || full_.size() < kAhead; });
                if (stop_) return;
                if (!spare_.empty()) b = std::move(spare_.back()), spare_.pop_back();
            }
            const std::size_t frames = read_(b);
            {
                std::lock_guard lock(m_);
                full_.emplace_back(frames, std::move(b));
            }
            cv_.notify_all();
            if (frames == 0) return;
        }
    }
    Read read_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::pair<std::size_t, std::vector<T>>> full_;
    std::vector<std::vector<T>> spare_;
    bool stop_ = false;
    std::thread thread_;  // last: it starts once the rest is ready
};

}  // namespace cli
