#include "ffmpeg_input.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace cli::ffmpeg {

namespace {

// FFmpeg's messages at error level on this thread since the last take_log(): the decoder and the
// demuxer log on the thread that calls them (the decoder is opened single-threaded).
thread_local std::string t_log;

void collect(void *avcl, int level, const char *fmt, va_list vl) {
    if (level > AV_LOG_ERROR) return;
    char line[512];
    int print_prefix = 0;  // no "[mov,mp4,... @ 0x...]" prefix
    av_log_format_line2(avcl, level, fmt, vl, line, sizeof line, &print_prefix);
    try {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
        if (text.empty()) return;
        if (t_log.size() < 300) t_log += (t_log.empty() ? "" : "; ") + text;
    } catch (...) {
    }
}

void quiet_logging() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_ERROR);
        av_log_set_callback(collect);
    });
}

std::string take_log() {
    std::string s;
    s.swap(t_log);
    return s;
}

std::string av_text(int e) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(e, buf, sizeof buf) < 0) return "error " + std::to_string(e);
    return buf;
}

// FFmpeg's text for `e`, and what it logged on the way when that says more.
std::string reason(int e) {
    std::string text = av_text(e);
    const std::string log = take_log();
    if (!log.empty() && log != text) text += " (" + log + ")";
    return text;
}

// Codecs whose frame count is exact, so that fewer frames than the container declares means the
// file ends early. Lossy codecs' containers count encoder delay and padding too.
bool exactly_counted(AVCodecID id) {
    if (id >= AV_CODEC_ID_FIRST_AUDIO && id < AV_CODEC_ID_ADPCM_IMA_QT) return true;  // PCM
    const AVCodecDescriptor *d = avcodec_descriptor_get(id);
    return d && (d->props & AV_CODEC_PROP_LOSSLESS) && !(d->props & AV_CODEC_PROP_LOSSY);
}

std::uint32_t le32(const unsigned char *p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// The sample frames a RIFF WAV file's data chunk declares when the file is shorter than that
// chunk, else 0. FFmpeg then drops the declared length and would end the stream without a word.
std::uint64_t wav_frames_past_end(const std::string &path, std::uint64_t file_size) {
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return 0;
    std::vector<unsigned char> bytes(1 << 16);
    const unsigned char *head = bytes.data();
    const std::size_t n = std::fread(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    if (n < 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) return 0;
    std::uint32_t block_align = 0;
    for (std::size_t at = 12; at + 8 <= n;) {
        const std::uint32_t size = le32(head + at + 4);
        if (std::memcmp(head + at, "fmt ", 4) == 0 && size >= 16 && at + 8 + 14 <= n)
            block_align = std::uint32_t(head[at + 8 + 12]) | std::uint32_t(head[at + 8 + 13]) << 8;
        if (std::memcmp(head + at, "data", 4) == 0) {
            if (size == 0 || size == 0xFFFFFFFFu || block_align == 0) return 0;  // length left open
            return at + 8 + std::uint64_t(size) > file_size ? size / block_align : 0;
        }
        at += 8 + std::uint64_t(size) + (size & 1);
    }
    return 0;
}

}  // namespace

struct Reader {
    AVFormatContext *format = nullptr;
    AVCodecContext *decoder = nullptr;
    SwrContext *converter = nullptr;
    int converter_format = -1;  // the input sample format `converter` is set up for
    AVPacket *packet = nullptr;
    AVFrame *frame = nullptr;
    int stream = -1;
    Info info;
    bool exact = false;  // fewer frames than info.frames means the file ends early
    bool capped = false; // no more frames than info.frames (AAC's padding at the end)

    enum class State { Reading, Draining, Done } state = State::Reading;
    // The converted samples of the last decoded frame, interleaved; [pending, samples.size())
    // are not handed out yet.
    std::vector<float> samples;
    std::size_t pending = 0;
    std::uint64_t delivered = 0;  // frames converted so far
    std::string warning;          // set once, when the stream breaks off
    bool warned = false;          // the warning has been handed to the caller

    ~Reader() {
        swr_free(&converter);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&decoder);
        avformat_close_input(&format);
    }
};

void ReaderDeleter::operator()(Reader *r) const noexcept { delete r; }

namespace {

ReaderPtr fail(std::string *error, std::string text) {
    if (error) *error = std::move(text);
    return nullptr;
}

std::string open_failure(int e) {
    const std::string log = take_log();
    if (e == AVERROR_INVALIDDATA) return log.empty() ? "not an audio file" : "not an audio file: " + log;
    if (e == AVERROR_EOF) return "empty file";
    if (e == AVERROR(ENOENT) || e == AVERROR(EACCES) || e == AVERROR(EISDIR))
        return "cannot open: " + av_text(e);
    return log.empty() ? av_text(e) : av_text(e) + " (" + log + ")";
}

// Ends the stream where it breaks off: the decoder still hands out what it holds.
void break_off(Reader &r, const std::string &why) {
    if (r.warning.empty()) r.warning = "truncated: " + why;
    if (r.state == Reader::State::Reading) {
        avcodec_send_packet(r.decoder, nullptr);
        r.state = Reader::State::Draining;
    } else {
        r.state = Reader::State::Done;
    }
}

bool set_up_converter(Reader &r, const AVFrame &f) {
    swr_free(&r.converter);
    r.converter_format = -1;
    AVChannelLayout layout{};
    if (f.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_check(&f.ch_layout) == 0)
        av_channel_layout_default(&layout, f.ch_layout.nb_channels);
    else if (av_channel_layout_copy(&layout, &f.ch_layout) < 0)
        return false;
    // The same layout and rate on both sides: a change of sample format and nothing else.
    int e = swr_alloc_set_opts2(&r.converter, &layout, AV_SAMPLE_FMT_FLT, f.sample_rate, &layout,
                                static_cast<AVSampleFormat>(f.format), f.sample_rate, 0, nullptr);
    av_channel_layout_uninit(&layout);
    if (e < 0 || swr_init(r.converter) < 0) {
        swr_free(&r.converter);
        return false;
    }
    r.converter_format = f.format;
    return true;
}

// Converts the decoded frame into r.samples, or breaks the stream off where it cannot go on.
void convert(Reader &r) {
    const AVFrame &f = *r.frame;
    r.samples.clear(), r.pending = 0;
    if (f.nb_samples <= 0) return;
    if (static_cast<std::uint32_t>(f.sample_rate) != r.info.sample_rate ||
        static_cast<std::uint32_t>(f.ch_layout.nb_channels) != r.info.channels) {
        break_off(r, "the stream changes to " + std::to_string(f.sample_rate) + " Hz, " +
                         std::to_string(f.ch_layout.nb_channels) + " channels after " + std::to_string(r.delivered) +
                         " frames");
        return;
    }
    if (f.format != r.converter_format && !set_up_converter(r, f)) {
        break_off(r, std::string("cannot convert samples from ") +
                         (av_get_sample_fmt_name(static_cast<AVSampleFormat>(f.format))
                              ? av_get_sample_fmt_name(static_cast<AVSampleFormat>(f.format))
                              : "an unknown format"));
        return;
    }
    const int room = swr_get_out_samples(r.converter, f.nb_samples);
    if (room < 0) {
        break_off(r, reason(room));
        return;
    }
    r.samples.resize(static_cast<std::size_t>(room) * r.info.channels);
    auto *out = reinterpret_cast<std::uint8_t *>(r.samples.data());
    const int n = swr_convert(r.converter, &out, room, const_cast<const std::uint8_t **>(f.extended_data), f.nb_samples);
    if (n < 0) {
        r.samples.clear();
        break_off(r, reason(n));
        return;
    }
    std::uint64_t got = static_cast<std::uint64_t>(n);
    if (r.capped && r.delivered + got >= r.info.frames) {
        got = r.info.frames - std::min(r.info.frames, r.delivered);
        r.state = Reader::State::Done;
    }
    r.samples.resize(static_cast<std::size_t>(got) * r.info.channels);
    r.delivered += got;
}

// Decodes until r.samples holds converted samples (true) or the stream is over (false).
bool decode_more(Reader &r) {
    while (r.state != Reader::State::Done) {
        int e = avcodec_receive_frame(r.decoder, r.frame);
        if (e == 0) {
            convert(r);  // on failure break_off() has drained the decoder or ended the stream
            av_frame_unref(r.frame);
            if (r.pending < r.samples.size()) return true;
            continue;
        }
        if (e == AVERROR_EOF) {
            r.state = Reader::State::Done;
            if (r.warning.empty() && r.exact && r.info.frames > r.delivered)
                r.warning = "truncated: " + std::to_string(r.delivered) + " of " + std::to_string(r.info.frames) +
                            " frames";
            break;
        }
        if (e != AVERROR(EAGAIN)) {
            break_off(r, reason(e));
            continue;
        }
        if (r.state == Reader::State::Draining) {  // a drained decoder that wants more: give up
            r.state = Reader::State::Done;
            break;
        }
        e = av_read_frame(r.format, r.packet);
        if (e == AVERROR_EOF) {
            take_log();
            avcodec_send_packet(r.decoder, nullptr);
            r.state = Reader::State::Draining;
            continue;
        }
        if (e < 0) {
            break_off(r, reason(e));
            continue;
        }
        if (r.packet->stream_index != r.stream) {
            av_packet_unref(r.packet);
            continue;
        }
        e = avcodec_send_packet(r.decoder, r.packet);
        av_packet_unref(r.packet);
        if (e < 0 && e != AVERROR(EAGAIN)) break_off(r, reason(e));
    }
    return false;
}

}  // namespace

// The demuxers of single-file audio containers: none of them opens another file or a playlist.
constexpr const char *kSingleFileFormats = "mov,matroska,ogg,mp3,flac,wav,w64,aiff,caf,aac,asf,wv,ape,ac3,eac3,dts,au,amr,tta,mpc,mpc8";

ReaderPtr open(const std::string &path, std::string *error, Access access) {
    try {
        quiet_logging();
        take_log();
        ReaderPtr r(new Reader);
        // "file:" so that a name with a colon is never taken for a protocol, and only local files
        // and standard input may be opened, also by demuxers that open further resources.
        const std::string url = path == "-" ? std::string("pipe:0") : "file:" + path;
        struct stat file {};
        const bool regular = (path == "-" ? fstat(0, &file) : stat(path.c_str(), &file)) == 0 && S_ISREG(file.st_mode);
        if (regular && file.st_size == 0) return fail(error, "empty file");
        AVDictionary *options = nullptr;
        av_dict_set(&options, "protocol_whitelist", access == Access::ThisFileOnly ? "file" : "file,pipe", 0);
        if (access == Access::ThisFileOnly) av_dict_set(&options, "format_whitelist", kSingleFileFormats, 0);
        int e = avformat_open_input(&r->format, url.c_str(), nullptr, &options);
        av_dict_free(&options);
        if (e < 0) return fail(error, open_failure(e));
        if ((e = avformat_find_stream_info(r->format, nullptr)) < 0) return fail(error, open_failure(e));

        const AVCodec *codec = nullptr;
        r->stream = av_find_best_stream(r->format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        if (r->stream == AVERROR_STREAM_NOT_FOUND) return fail(error, (take_log(), "not an audio file"));
        if (r->stream == AVERROR_DECODER_NOT_FOUND) {
            take_log();
            for (unsigned i = 0; i < r->format->nb_streams; ++i)
                if (r->format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
                    return fail(error, "no decoder for " + std::string(avcodec_get_name(r->format->streams[i]->codecpar->codec_id)));
            return fail(error, "no audio decoder");
        }
        if (r->stream < 0 || !codec) return fail(error, reason(r->stream < 0 ? r->stream : AVERROR_DECODER_NOT_FOUND));
        AVStream *st = r->format->streams[r->stream];
        for (unsigned i = 0; i < r->format->nb_streams; ++i)
            if (static_cast<int>(i) != r->stream) r->format->streams[i]->discard = AVDISCARD_ALL;

        r->decoder = avcodec_alloc_context3(codec);
        if (!r->decoder) return fail(error, "out of memory");
        if ((e = avcodec_parameters_to_context(r->decoder, st->codecpar)) < 0) return fail(error, reason(e));
        r->decoder->pkt_timebase = st->time_base;
        r->decoder->thread_count = 1;
        if ((e = avcodec_open2(r->decoder, codec, nullptr)) < 0) return fail(error, reason(e));
        r->packet = av_packet_alloc();
        r->frame = av_frame_alloc();
        if (!r->packet || !r->frame) return fail(error, "out of memory");

        const int rate = r->decoder->sample_rate > 0 ? r->decoder->sample_rate : st->codecpar->sample_rate;
        const int channels = r->decoder->ch_layout.nb_channels > 0 ? r->decoder->ch_layout.nb_channels
                                                                   : st->codecpar->ch_layout.nb_channels;
        if (rate <= 0 || channels <= 0) return fail(error, (take_log(), "not an audio file: no sample rate or channels"));
        r->info.sample_rate = static_cast<std::uint32_t>(rate);
        r->info.channels = static_cast<std::uint32_t>(channels);
        r->info.codec = avcodec_get_name(st->codecpar->codec_id);
        // A duration guessed from the bit rate and the file size is not the container's word. One
        // the container states is the length to present: M4A's edit list leaves out the encoder's
        // delay (the decoder skips it) and its padding at the end (cut here).
        const auto method = r->format->duration_estimation_method;
        if (st->duration != AV_NOPTS_VALUE && st->duration > 0 && method != AVFMT_DURATION_FROM_BITRATE) {
            r->info.frames = static_cast<std::uint64_t>(av_rescale_q(st->duration, st->time_base, AVRational{1, rate}));
            r->capped = method == AVFMT_DURATION_FROM_STREAM;
        }
        r->exact = exactly_counted(st->codecpar->codec_id);
        if (r->exact && r->info.frames == 0 && path != "-" && regular && std::strcmp(r->format->iformat->name, "wav") == 0)
            r->info.frames = wav_frames_past_end(path, static_cast<std::uint64_t>(file.st_size));
        take_log();
        return r;
    } catch (...) {
        return fail(error, "out of memory");
    }
}

const Info &info(const Reader &r) { return r.info; }

std::size_t read(Reader &r, float *out, std::size_t max_frames, std::string *warning) {
    std::size_t written = 0;
    try {
        const std::size_t ch = r.info.channels;
        while (written < max_frames) {
            if (r.pending == r.samples.size()) {
                if (!decode_more(r)) break;
            }
            const std::size_t n = std::min(max_frames - written, (r.samples.size() - r.pending) / ch);
            std::memcpy(out + written * ch, r.samples.data() + r.pending, n * ch * sizeof(float));
            r.pending += n * ch;
            written += n;
        }
    } catch (...) {
        r.state = Reader::State::Done;
        if (r.warning.empty()) r.warning = "truncated: out of memory";
    }
    if (!r.warning.empty() && !r.warned && warning) {
        *warning = r.warning;
        r.warned = true;
    }
    return written;
}

}  // namespace cli::ffmpeg

#ifdef NOLK_FFMPEG_MODULE
extern "C" __attribute__((visibility("default"))) const cli::ffmpeg::Api *nolk_audio_ffmpeg_api() {
    static const cli::ffmpeg::Api api{
        sizeof(cli::ffmpeg::Api),
        cli::ffmpeg::kApiVersion,
        [](const std::string &path, std::string *error, cli::ffmpeg::Access access) {
            return cli::ffmpeg::open(path, error, access).release();
        },
        &cli::ffmpeg::info,
        &cli::ffmpeg::read,
        [](cli::ffmpeg::Reader *r) { cli::ffmpeg::ReaderDeleter{}(r); },
    };
    return &api;
}
#endif
