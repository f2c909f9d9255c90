// Audio that libsndfile cannot read (M4A/AAC, WAV written to a pipe with no length, and whatever
// else FFmpeg demuxes) read through FFmpeg's libraries, streamed in blocks: the reader holds
// FFmpeg's packet and frame buffers and the converted samples of one decoded frame, never the
// file. Samples come out as interleaved 32-bit float at the stream's own rate and channel count.
//
// FFmpeg's log is kept off standard error: its messages at error level are collected per thread
// and added to the reasons open() and read() give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace cli::ffmpeg {

struct Reader;  // owns the demuxer, the decoder and the sample-format converter
struct ReaderDeleter {
    void operator()(Reader *) const noexcept;
};
using ReaderPtr = std::unique_ptr<Reader, ReaderDeleter>;

struct Info {
    std::uint32_t sample_rate = 0;  // the stream's own rate
    std::uint32_t channels = 0;
    std::uint64_t frames = 0;       // sample frames when the container says, else 0
    std::string codec;              // FFmpeg's codec name: "aac", "pcm_s16le", "flac", ...
};

// What an opened file may lead FFmpeg to read. A file of the user's own may be a playlist or a
// list of other local files, as FFmpeg reads them; audio from someone else (a request's body)
// is one file in one of the usual single-file audio containers, and nothing else is opened.
enum class Access { LocalFiles, ThisFileOnly };

// Opens `path` ("-" reads standard input) and its best audio stream. On failure returns null and
// sets *error to a one-line reason ("not an audio file", "empty file", "cannot open: ...", or
// FFmpeg's own text). Paths are always local files: no protocol prefix is interpreted.
ReaderPtr open(const std::string &path, std::string *error, Access access = Access::LocalFiles);

const Info &info(const Reader &);

// Decodes up to `max_frames` sample frames into `out` (room for max_frames * channels floats),
// interleaved, and returns how many it wrote: 0 at the end of the stream, and on every call after.
// A read or decoding error ends the stream there, like its end, after every frame decoded before
// it, and sets *warning once to "truncated: ..."; so does a stream of an exactly counted codec
// (PCM, FLAC, ...) that ends short of the frames its container declares.
std::size_t read(Reader &, float *out, std::size_t max_frames, std::string *warning);

// FFmpeg's libraries are many and large, and most inputs never need them: the reader is built as
// a module of its own that the tool loads the first time it opens a file through FFmpeg. Its one
// export, nolk_audio_ffmpeg_api, hands out these entry points.
// kApiVersion changes whenever an entry point's signature does, which its size alone would not show.
inline constexpr std::uint32_t kApiVersion = 2;
struct Api {
    std::uint32_t size;     // sizeof(Api) of the module's build
    std::uint32_t version;  // kApiVersion of the module's build
    Reader *(*open)(const std::string &path, std::string *error, Access access);
    const Info &(*info)(const Reader &);
    std::size_t (*read)(Reader &, float *out, std::size_t max_frames, std::string *warning);
    void (*close)(Reader *);
};

// Where the tool looks for the module before its usual places (next to the program, then its
// library folder): for the tests, which are programs elsewhere.
void use_module(const std::string &path);

}  // namespace cli::ffmpeg
