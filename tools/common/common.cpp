// What every command shares (common.hpp): stdout's flush, the progress bar, the files under the
// paths a user names.
#include "common.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

namespace fs = std::filesystem;

namespace cli {

bool flush_stdout() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "nolk-audio: standard output: %s\n", std::strerror(errno ? errno : EIO));
        return false;
    }
    return true;
}

void Progress::draw(std::size_t done) const {
    if (!shown) return;
    const int width = 30, filled = total ? static_cast<int>(width * done / total) : width;
    const double t = since(start), rate = t > 0 ? done / t : 0;
    const double left = rate > 0 ? (total - done) / rate : 0;
    std::fprintf(stderr, "\r%s %zu/%zu [%.*s%*s] %.1f/s, %.0f s left ", what.c_str(), done, total, filled,
                 "##############################", width - filled, "", rate, left);
    std::fflush(stderr);
}
void Progress::finish(std::size_t done) const {
    if (!shown) return;
    draw(done);
    std::fputs("\n", stderr);
}
Progress progress_for(const std::string &what, std::size_t total, bool json) {
    Progress p;
    p.what = what, p.total = total, p.shown = isatty(STDERR_FILENO) && !json;
    return p;
}

// Files and folders (searched recursively, hidden files left out) as a list of files. With
// `once`, each file appears once however often it is named (twice, inside two folders given,
// through a link), as the path the user gave for it first.
namespace {

// Names in a music folder that are not audio, passed over without a word.
bool quietly_skipped(const fs::path &p) {
    static const std::set<std::string> kNotAudio = {
        ".jpg", ".jpeg", ".png", ".gif", ".bmp", ".webp", ".tif", ".tiff", ".ico", ".svg", ".m3u", ".m3u8", ".pls",
        ".xspf", ".cue", ".log", ".txt", ".nfo", ".md", ".pdf", ".html", ".htm", ".xml", ".json", ".ini", ".url",
        ".sfv", ".md5", ".ffp", ".lrc", ".accurip", ".db", ".sig", ".sqlite", ".zip", ".par2"};
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return kNotAudio.count(ext) > 0;
}

// Whether a file's first bytes are those of an audio format the tool reads.
bool looks_like_audio(const fs::path &p) {
    unsigned char b[12] = {};
    std::FILE *f = std::fopen(p.c_str(), "rb");
    if (!f) return true;  // unreadable: taken, so that its reading names the reason
    const std::size_t n = std::fread(b, 1, sizeof b, f);
    std::fclose(f);
    const auto is = [&](std::size_t at, const char *id) { return n >= at + std::strlen(id) && std::memcmp(b + at, id, std::strlen(id)) == 0; };
    return is(0, "RIFF") || is(0, "RF64") || is(0, "fLaC") || is(0, "OggS") || is(0, "ID3") || is(0, "FORM") ||
           is(0, "caff") || is(0, ".snd") || is(0, "wvpk") || is(0, "MAC ") || is(0, "MThd") || is(4, "ftyp") ||
           is(0, "\x30\x26\xb2\x75") /* ASF */ || (n >= 2 && b[0] == 0xff && (b[1] & 0xe0) == 0xe0) /* MPEG, ADTS */;
}

// Every file under dir, hidden names left out; directories that cannot be read are named.
void walk(const fs::path &dir, std::vector<std::string> &found, Problems &problems) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return void(problems.emplace_back(dir.string(), "cannot read folder: " + ec.message()));
    std::vector<fs::path> subdirs;
    for (; it != end; it.increment(ec)) {
        if (ec) return void(problems.emplace_back(dir.string(), "cannot read folder: " + ec.message()));
        const fs::path &p = it->path();
        if (p.filename().string()[0] == '.') continue;
        std::error_code e;
        if (it->is_directory(e) && !it->is_symlink(e)) subdirs.push_back(p);
        else if (it->is_regular_file(e) && !quietly_skipped(p) && looks_like_audio(p)) found.push_back(p.string());
    }
    std::sort(subdirs.begin(), subdirs.end());
    for (const fs::path &d : subdirs) walk(d, found, problems);
}

}  // namespace

std::vector<std::string> expand(const std::vector<std::string> &paths, Problems &problems, bool once) {
    std::vector<std::string> out;
    std::set<std::string> seen;  // canonical paths
    const auto take = [&](const std::string &file) {
        std::error_code ec;
        const fs::path canonical = fs::weakly_canonical(fs::absolute(file, ec), ec);
        if (!once || seen.insert(ec ? file : canonical.string()).second) out.push_back(file);
    };
    for (const std::string &p : paths) {
        std::error_code ec;
        if (fs::is_directory(p, ec)) {
            std::vector<std::string> found;
            walk(p, found, problems);
            std::sort(found.begin(), found.end());
            for (const std::string &f : found) take(f);
        } else if (fs::exists(p, ec)) {
            take(p);  // named on its own: read whatever it is
        } else {
            problems.emplace_back(p, "no such file or folder");
        }
    }
    return out;
}

}  // namespace cli
