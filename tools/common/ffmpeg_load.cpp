// The FFmpeg reader's entry points in the tool: forwarded to the module, loaded on first use.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <string>

#include "ffmpeg_input.hpp"

#ifndef NOLK_FFMPEG_MODULE_DIR
#define NOLK_FFMPEG_MODULE_DIR "../lib/nolk-audio"
#endif

namespace cli::ffmpeg {
namespace {

constexpr const char *kModule = "nolk-audio-ffmpeg.so";

// Set by use_module; it counts only before the first api() call, because load() runs at most once.
std::string g_first_choice;
// Null until load() finds a module whose table matches in size and version, and never cleared
// afterwards.
const Api *g_api = nullptr;
std::string g_failure;

std::string program_dir() {
    char buf[PATH_MAX];
    // readlink does not add a terminator, so one byte is held back and the string is built from n
    // instead.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string p(buf, static_cast<std::size_t>(n));
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

void load() {
    const std::string dir = program_dir();
    std::string tried;
    // Tried in order: use_module's path, then beside the program, then the module folder. For
    // example, /usr/bin/tool tries /usr/bin/nolk-audio-ffmpeg.so, then
    // /usr/bin/../lib/nolk-audio/nolk-audio-ffmpeg.so.
    for (const std::string &path : {g_first_choice, dir + "/" + kModule, dir + "/" NOLK_FFMPEG_MODULE_DIR "/" + kModule}) {
        if (path.empty()) continue;
        void *h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            tried += (tried.empty() ? "" : ", ") + path;
            continue;
        }
        using Entry = const Api *(*)();
        const auto entry = reinterpret_cast<Entry>(::dlsym(h, "nolk_audio_ffmpeg_api"));
        const Api *api = entry ? entry() : nullptr;
        // A module of another build loads but has a different table, so it is closed and the
        // search goes on.
        if (api && api->size == sizeof(Api) && api->version == kApiVersion) {
            g_api = api;
            return;
        }
        ::dlclose(h);
        tried += (tried.empty() ? "" : ", ") + path + " (another build)";
    }
    g_failure = std::string("FFmpeg support is not installed (") + kModule + " not found: " + tried + ")";
}

const Api *api(std::string *error) {
    static std::once_flag once;
    // A failed load is not retried; later calls return the stored failure.
    std::call_once(once, load);
    if (!g_api && error) *error = g_failure;
    return g_api;
}

}  // namespace

void use_module(const std::string &path) { g_first_choice = path; }

void ReaderDeleter::operator()(Reader *r) const noexcept {
    // Readers exist only after a successful load, so a null g_api leaves nothing to close.
    if (r && g_api) g_api->close(r);
}

ReaderPtr open(const std::string &path, std::string *error, Access access) {
    const Api *a = api(error);
    return a ? ReaderPtr(a->open(path, error, access)) : nullptr;
}

// Only called with a reader from open(), which implies g_api is set.
const Info &info(const Reader &r) { return g_api->info(r); }

std::size_t read(Reader &r, float *out, std::size_t max_frames, std::string *warning) {
    return g_api->read(r, out, max_frames, warning);
}

}  // namespace cli::ffmpeg
