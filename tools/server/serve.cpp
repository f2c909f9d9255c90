// serve: identification against an in-memory index of the catalogue, and reference writes that
// reach the catalogue first and the index second.
//
// Concurrency: the index lives in an immutable Snapshot (one builder, the references in
// catalogue id order, their names). Readers copy the shared pointer under a mutex held for that
// copy only, then match without any lock. A writer (one at a time, under its own mutex that
// readers never take) analyses the audio, commits the row, builds the next snapshot from the
// stored signature streams of the current one plus or minus the changed reference, and swaps the
// pointer. The old snapshot goes when its last reader lets go of it. Answers name references,
// never builder ids, so a removal shifts nothing a client sees.
#include "serve.hpp"

#include <httplib.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <future>
#include <sstream>
#include <thread>
#include <tuple>

#include "input.hpp"
#include "catalogue.hpp"
#include "common.hpp"
#include "duplicates.hpp"
#include "records.hpp"
#include "shards.hpp"
#include "web_files.hpp"
#include "speed.hpp"
#include "stored.hpp"
#include "timeline.hpp"

namespace cli {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

struct Entry {
    Reference ref;  // without its streams: those are shared between snapshots
    std::shared_ptr<const std::vector<std::uint8_t>> signature;
    std::shared_ptr<const std::vector<std::uint8_t>> bins;  // empty for a reference stored without them
};

struct Snapshot {
    Builder index{nolk_audio_index_new()};
    std::vector<Entry> refs;                  // builder id k is refs[k]
    std::map<std::string, std::size_t> by_name;
    std::uint64_t peaks = 0, signature_bytes = 0;
    std::size_t binned = 0;  // references added with their bins
};
using SnapshotPtr = std::shared_ptr<const Snapshot>;

std::string printable(const std::string &s);

// A snapshot of the entries, in their order; entries whose stream the library refuses are left
// out and named in `refused`.
SnapshotPtr build_snapshot(std::vector<Entry> entries, std::vector<std::string> &refused) {
    auto s = std::make_shared<Snapshot>();
    s->refs.reserve(entries.size());
    for (Entry &e : entries) {
        bool bins_refused = false, with_bins = false;
        if (add_stored_reference(s->index.get(), *e.signature, e.bins ? std::span<const std::uint8_t>(*e.bins) : std::span<const std::uint8_t>(),
                                 &bins_refused, &with_bins) != NOLK_AUDIO_OK) {
            refused.push_back(e.ref.name);
            continue;
        }
        if (bins_refused)
            std::fprintf(stderr, "nolk-audio serve: %s: stored bins refused; searched in full\n", printable(e.ref.name).c_str());
        s->peaks += e.ref.peaks, s->signature_bytes += e.signature->size(), s->binned += with_bins;
        s->by_name[e.ref.name] = s->refs.size();
        s->refs.push_back(std::move(e));
    }
    // Requests answer from the first one on at the search's speed.
    lay_out_candidates(s->index.get());
    return s;
}

class Live {
public:
    SnapshotPtr get() const {
        std::lock_guard lock(m_);
        return s_;
    }
    // The previous snapshot is released after the lock, by the caller's copy.
    SnapshotPtr swap(SnapshotPtr next) {
        std::lock_guard lock(m_);
        s_.swap(next);
        return next;
    }

private:
    mutable std::mutex m_;
    SnapshotPtr s_;
};

std::string hex64(std::uint64_t v) {
    char b[20];
    std::snprintf(b, sizeof b, "%016" PRIx64, v);
    return b;
}

// The fields `catalogue list --json` shows.
Json reference_json(const Reference &r) {
    return {{"id", r.id},           {"name", r.name},         {"path", r.path},         {"size", r.size},
            {"mtime_ns", r.mtime_ns}, {"hash", hex64(r.hash)}, {"sample_rate", r.sample_rate}, {"channels", r.channels},
            {"seconds", r.seconds}, {"frames", r.frames},     {"peaks", r.peaks},       {"added_at", r.added_at}};
}

// ---- metrics ----------------------------------------------------------------------------

// The request's endpoint (a bounded label) and the methods it answers.
struct Route {
    const char *endpoint;
    const char *methods;  // "" for an unknown path
};
Route route_of(const std::string &path) {
    for (const WebFile &f : kWebFiles)
        if (path == f.url) return {"page", "GET"};
    if (path == "/v1/identify") return {"identify", "POST"};
    if (path == "/v1/timeline") return {"timeline", "POST"};
    if (path == "/v1/references") return {"references", "GET"};
    if (path.rfind("/v1/references/", 0) == 0 && path.size() > 15) return {"reference", "GET, PUT, DELETE"};
    if (path == "/v1/health") return {"health", "GET"};
    if (path == "/metrics") return {"metrics", "GET"};
    return {"other", ""};
}

constexpr double kBuckets[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
constexpr std::size_t kBucketCount = sizeof kBuckets / sizeof kBuckets[0];

class Metrics {
public:
    void record(const std::string &endpoint, int status, double seconds) {
        std::lock_guard lock(m_);
        ++requests_[{endpoint, status}];
        Histogram &h = latency_[endpoint];
        for (std::size_t b = 0; b < kBucketCount; ++b)
            if (seconds <= kBuckets[b]) ++h.counts[b];
        ++h.count, h.sum += seconds;
    }
    std::string text(const Snapshot &s) const {
        std::ostringstream o;
        o.precision(9);
        o << "# HELP nolk_http_requests_total HTTP requests answered, by endpoint and status.\n"
             "# TYPE nolk_http_requests_total counter\n";
        std::lock_guard lock(m_);
        for (const auto &[k, n] : requests_)
            o << "nolk_http_requests_total{endpoint=\"" << k.first << "\",status=\"" << k.second << "\"} " << n << "\n";
        o << "# HELP nolk_http_request_duration_seconds Time from the request's headers to its answer.\n"
             "# TYPE nolk_http_request_duration_seconds histogram\n";
        for (const auto &[e, h] : latency_) {
            for (std::size_t b = 0; b < kBucketCount; ++b)
                o << "nolk_http_request_duration_seconds_bucket{endpoint=\"" << e << "\",le=\"" << kBuckets[b] << "\"} " << h.counts[b]
                  << "\n";
            o << "nolk_http_request_duration_seconds_bucket{endpoint=\"" << e << "\",le=\"+Inf\"} " << h.count << "\n";
            o << "nolk_http_request_duration_seconds_sum{endpoint=\"" << e << "\"} " << h.sum << "\n";
            o << "nolk_http_request_duration_seconds_count{endpoint=\"" << e << "\"} " << h.count << "\n";
        }
        o << "# HELP nolk_references References in the live index.\n# TYPE nolk_references gauge\nnolk_references "
          << s.refs.size() << "\n";
        o << "# HELP nolk_reference_peaks Peaks of the references in the live index.\n# TYPE nolk_reference_peaks gauge\n"
             "nolk_reference_peaks "
          << s.peaks << "\n";
        o << "# HELP nolk_index_signature_bytes Bytes of the signature streams the live index was built from.\n"
             "# TYPE nolk_index_signature_bytes gauge\nnolk_index_signature_bytes "
          << s.signature_bytes << "\n";
        long pages = 0, resident = 0;
        if (std::ifstream statm("/proc/self/statm"); statm >> pages >> resident)
            o << "# HELP process_resident_memory_bytes Resident memory of the server.\n"
                 "# TYPE process_resident_memory_bytes gauge\nprocess_resident_memory_bytes "
              << resident * sysconf(_SC_PAGESIZE) << "\n";
        return o.str();
    }

private:
    struct Histogram {
        std::uint64_t counts[kBucketCount] = {};
        std::uint64_t count = 0;
        double sum = 0;
    };
    mutable std::mutex m_;
    std::map<std::pair<std::string, int>, std::uint64_t> requests_;
    std::map<std::string, Histogram> latency_;
};

// ---- connections ------------------------------------------------------------------------
//
// cpp-httplib (0.11) gives a connection one of its pool's threads for as long as the client keeps
// it, and bounds each read only by the read timeout, so that a client sending a byte a second is
// never timed out. Here a connection runs on one of --connections cheap threads (the CPU-heavy
// work runs on --threads workers, see Workers); it waits at most kIdleMs for each request, and
// between requests gives way at once to a connection that waits with no thread free. Each
// request's headers and body must arrive within --timeout of its first byte (else 408), answers
// go out with no Nagle delay, and a connection ends after kRequestsPerConnection requests. The
// library parses and routes; the loop around its process_request is this file's.

constexpr int kIdleMs = 2000;                       // the keep-alive wait for the next request
constexpr int kIdleSliceMs = 50;                    // how often an idle connection looks for others waiting
constexpr int kLingerMs = 1000;                     // reading what a client still sends after a final answer
constexpr std::size_t kRequestsPerConnection = 100;  // the last one is answered Connection: close

// Set on a connection's thread when its request did not arrive within the deadline (answered
// 408), and when an answer says Connection: close; either ends the connection. `answered` when
// the library wrote an answer to the request.
thread_local bool request_late = false;
thread_local bool closing = false;
thread_local bool answered = false;

// What a late request is told.
std::string late_text(std::chrono::seconds timeout) {
    return "the request did not arrive within " + std::to_string(timeout.count()) + " s";
}

// Milliseconds to the deadline, rounded up so that a wait for them reaches it.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT32_MAX));
}

// Waits for `events` on the socket for up to `ms`; true when they came.
bool wait_for(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int n = ::poll(&p, 1, ms);
        if (n >= 0) return n > 0;
        if (errno != EINTR) return false;
    }
}

void address_of(int fd, bool peer, std::string &ip, int &port) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if ((peer ? ::getpeername(fd, reinterpret_cast<sockaddr *>(&a), &len) : ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len)) != 0)
        return;
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<sockaddr *>(&a), len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) == 0)
        ip = host, port = std::atoi(serv);
}

// A connection's socket as the library reads and writes it: reads stop at the request's
// deadline, writes at the write timeout.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(int fd, int write_timeout_ms) : fd_(fd), write_ms_(write_timeout_ms) {}
    void begin_request(Clock::time_point deadline) { deadline_ = deadline; }

    bool is_readable() const override { return off_ < len_ || wait_for(fd_, POLLIN, remaining_ms(deadline_)); }
    bool is_writable() const override { return wait_for(fd_, POLLOUT, write_ms_); }
    ssize_t read(char *ptr, size_t size) override {
        if (off_ == len_) {
            if (!is_readable()) return request_late = Clock::now() >= deadline_, -1;
            const bool direct = size >= sizeof buf_;  // large reads skip the buffer
            const ssize_t n = recv_some(direct ? ptr : buf_, direct ? size : sizeof buf_);
            if (n <= 0 || direct) return n;
            off_ = 0, len_ = static_cast<std::size_t>(n);
        }
        const std::size_t n = std::min(size, len_ - off_);
        std::memcpy(ptr, buf_ + off_, n);
        off_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char *ptr, size_t size) override {
        if (!is_writable()) return -1;
        for (;;) {
            const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
            if (n >= 0 || errno != EINTR) return n;
        }
    }
    void get_remote_ip_and_port(std::string &ip, int &port) const override { address_of(fd_, true, ip, port); }
    void get_local_ip_and_port(std::string &ip, int &port) const override { address_of(fd_, false, ip, port); }
    socket_t socket() const override { return fd_; }
    // Whether a request has begun (bytes are waiting) within `ms`, or before give_way() is true
    // at the end of an idle slice; false on a closed connection.
    template <class GiveWay>
    bool request_waiting(int ms, GiveWay give_way) {
        if (off_ < len_) return true;
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            if (wait_for(fd_, POLLIN, std::min(kIdleSliceMs, remaining_ms(end)))) break;
            if (Clock::now() >= end || give_way()) return false;
        }
        char c;
        return ::recv(fd_, &c, 1, MSG_PEEK) > 0;
    }
    // After a final answer: no more writes, and what the client still sends (the rest of a refused
    // body, say) is read and dropped for up to kLingerMs, so that closing does not reset the
    // connection before the client has read the answer.
    void linger() {
        ::shutdown(fd_, SHUT_WR);
        const auto end = Clock::now() + std::chrono::milliseconds(kLingerMs);
        char sink[4096];
        while (wait_for(fd_, POLLIN, remaining_ms(end)) && recv_some(sink, sizeof sink) > 0) {
        }
    }

private:
    ssize_t recv_some(char *to, std::size_t size) {
        for (;;) {
            const ssize_t n = ::recv(fd_, to, size, 0);
            if (n >= 0 || errno != EINTR) return n;
        }
    }
    int fd_;
    int write_ms_;
    Clock::time_point deadline_{};
    char buf_[4096];
    std::size_t off_ = 0, len_ = 0;
};

// The connection threads: started as connections come, up to a cap, and kept; they take accepted
// connections in order and tell whether one is waiting with no thread free for it.
class ConnectionPool final : public httplib::TaskQueue {
public:
    explicit ConnectionPool(std::size_t max_threads) : max_(max_threads) {}
    void enqueue(std::function<void()> fn) override {
        {
            std::lock_guard lock(m_);
            jobs_.push_back(std::move(fn));
            if (jobs_.size() > idle_ + starting_ && threads_.size() < max_) ++starting_, threads_.emplace_back([this] { work(); });
            update();
        }
        cv_.notify_one();
    }
    void shutdown() override {
        {
            std::lock_guard lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        for (std::thread &t : threads_) t.join();
    }
    bool starved() const { return starved_.load(std::memory_order_relaxed); }

private:
    void update() { starved_ = jobs_.size() > idle_ + starting_ && threads_.size() == max_; }
    void work() {
        std::unique_lock lock(m_);
        --starting_;
        for (;;) {
            ++idle_;
            update();
            cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
            --idle_;
            if (jobs_.empty()) return;
            std::function<void()> fn = std::move(jobs_.front());
            jobs_.pop_front();
            update();
            lock.unlock();
            fn();
            fn = nullptr;  // the connection's state goes before the lock is taken again
            lock.lock();
        }
    }
    const std::size_t max_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::size_t idle_ = 0, starting_ = 0;  // threads waiting for a connection, threads not yet waiting
    std::atomic<bool> starved_{false};
    bool stop_ = false;
    std::vector<std::thread> threads_;  // changed under m_, by the accepting thread only
};

// httplib::Server with this file's connection loop. Deriving is how the library lets a program
// own the loop (process_and_close_socket is its hook); nothing else is overridden.
class HttpServer final : public httplib::Server {
public:
    std::chrono::seconds request_timeout{10};
    int write_timeout_ms = 10000;
    std::size_t connections = 64;

    HttpServer() {
        new_task_queue = [this] { return pool_ = new ConnectionPool(connections); };
    }

private:
    bool process_and_close_socket(socket_t fd) override {
        const int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        ConnectionStream stream(fd, write_timeout_ms);
        // A connection idle after an answer gives way to a connection waiting for a thread, and to
        // a stop; a new one has kIdleMs for its first request whatever the others do.
        const auto give_way = [this] { return pool_->starved() || svr_sock_ == INVALID_SOCKET; };
        const auto only_a_stop = [this] { return svr_sock_ == INVALID_SOCKET; };
        bool ok = true, answered_close = false;
        // A stop ends a connection between requests; its first request, accepted before the stop,
        // is served.
        for (std::size_t n = 1; n <= kRequestsPerConnection && (n == 1 || svr_sock_ != INVALID_SOCKET); ++n) {
            if (!(n == 1 ? stream.request_waiting(kIdleMs, only_a_stop) : stream.request_waiting(kIdleMs, give_way))) break;
            request_late = closing = answered = false;
            stream.begin_request(Clock::now() + request_timeout);
            bool closed = false;
            ok = process_request(stream, n == kRequestsPerConnection, closed, nullptr);
            // A request line that did not arrive in time is left unanswered by the library.
            if (request_late && !answered) answer_late(stream);
            answered_close = closing || request_late;
            if (!ok || closed || answered_close) break;
        }
        if (answered_close) stream.linger();
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        return ok;
    }
    void answer_late(ConnectionStream &stream) const {
        const std::string body = "{\"error\":\"" + late_text(request_timeout) + "\"}\n";
        const std::string text = "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body;
        for (std::size_t at = 0; at < text.size();) {
            const ssize_t n = stream.write(text.data() + at, text.size() - at);
            if (n <= 0) return;
            at += static_cast<std::size_t>(n);
        }
    }
    ConnectionPool *pool_ = nullptr;  // owned by the library, alive while connections run
};

// The CPU-heavy work (decoding, analysis, matching) runs on --threads worker threads, in the
// order it comes: a connection thread hands its request's work over once the body has arrived
// and waits for it. A slow upload so holds a connection thread and nothing else, and working
// memory stays with the workers (and their malloc arenas) however many connections there are.
class Workers {
public:
    explicit Workers(std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) threads_.emplace_back([this] { work(); });
    }
    ~Workers() {
        {
            std::lock_guard lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        for (std::thread &t : threads_) t.join();
    }
    Workers(const Workers &) = delete;
    Workers &operator=(const Workers &) = delete;

    // `f` on a worker; returns when it has, with its exception if it threw one.
    void run(const std::function<void()> &f) {
        std::packaged_task<void()> task([&f] { f(); });
        std::future<void> done = task.get_future();
        {
            std::lock_guard lock(m_);
            jobs_.push_back(&task);
        }
        cv_.notify_one();
        done.get();
    }

private:
    void work() {
        for (;;) {
            std::packaged_task<void()> *task = nullptr;
            {
                std::unique_lock lock(m_);
                cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                task = jobs_.front();
                jobs_.pop_front();
            }
            (*task)();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::packaged_task<void()> *> jobs_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// ---- requests ---------------------------------------------------------------------------

void send_json(httplib::Response &res, int status, const Json &j) {
    res.status = status;
    res.set_content(j.dump() + "\n", "application/json");
}
void send_error(httplib::Response &res, int status, const std::string &why) { send_json(res, status, {{"error", why}}); }

// A whole decimal number from the query string, within [lo, hi]; `fallback` when absent.
Expected<std::uint64_t> number_param(const httplib::Request &req, const char *key, std::uint64_t lo, std::uint64_t hi,
                                     std::uint64_t fallback) {
    Expected<std::uint64_t> o{fallback, {}};
    if (!req.has_param(key)) return o;
    const std::string s = req.get_param_value(key);
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), o.value, 10);
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || o.value < lo || o.value > hi)
        o.error = std::string(key) + " must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
    return o;
}

// A decimal number of seconds from the query string, within [lo, hi]; `fallback` when absent.
Expected<double> seconds_param(const httplib::Request &req, const char *key, double lo, double hi, double fallback) {
    Expected<double> o{fallback, {}};
    if (!req.has_param(key)) return o;
    const std::string s = req.get_param_value(key);
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), o.value);
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || !(o.value >= lo && o.value <= hi)) {
        char b[160];
        std::snprintf(b, sizeof b, "%s must be a number of seconds from %g to %g", key, lo, hi);
        o.error = b;
    }
    return o;
}

// ?exhaustive=true or false; `fallback` when absent.
Expected<bool> exhaustive_param(const httplib::Request &req, bool fallback) {
    Expected<bool> o{fallback, {}};
    if (!req.has_param("exhaustive")) return o;
    const std::string v = req.get_param_value("exhaustive");
    if (v != "true" && v != "false") o.error = "exhaustive must be true or false";
    o.value = v == "true";
    return o;
}

// A speed tolerance in percent from the query string (0 when absent), from 0 to kMaxSpeedTolerance.
Expected<double> tolerance_param(const httplib::Request &req, const char *key) {
    Expected<double> o{0, {}};
    if (!req.has_param(key)) return o;
    const std::string s = req.get_param_value(key);
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), o.value, std::chars_format::fixed);
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || !(o.value >= 0 && o.value <= kMaxSpeedTolerance)) {
        char b[160];
        std::snprintf(b, sizeof b, "%s must be a number of percent from 0 to %g", key, kMaxSpeedTolerance);
        o.error = b;
    }
    return o;
}

// Printable ASCII, with anything else as \xNN: a request cannot forge log lines.
std::string printable(const std::string &s) {
    std::string o;
    for (const unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            o += static_cast<char>(c);
        } else {
            char b[5];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            o += b;
        }
    }
    return o;
}

// Reference names are keys: any text of 1 to 1024 bytes without control characters.
std::string name_problem(const std::string &n) {
    if (n.empty()) return "the reference name is empty";
    if (n.size() > 1024) return "the reference name is longer than 1024 bytes";
    for (const unsigned char c : n)
        if (c < 0x20 || c == 0x7f) return "the reference name holds a control character";
    return "";
}

bool same_token(const std::string &given, const std::string &token) {
    // Every byte of the given text is looked at whatever the differences.
    unsigned diff = given.size() != token.size();
    for (std::size_t i = 0; i < given.size(); ++i)
        diff |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(token.empty() ? 0 : token[i % token.size()]);
    return diff == 0;
}

struct Server {
    const ServeOptions &o;
    std::string token;  // empty: writes are open
    Db db;              // the writer's connection, used under write_m only
    std::mutex write_m;
    Live live;
    Metrics metrics;
    Clock::time_point started = Clock::now();

    bool authorised(const httplib::Request &req, httplib::Response &res) const {
        if (token.empty()) return true;
        const std::string h = req.get_header_value("Authorization");
        const std::string prefix = "Bearer ";
        if (h.size() > prefix.size() && h.compare(0, prefix.size(), prefix) == 0 && same_token(h.substr(prefix.size()), token))
            return true;
        res.set_header("WWW-Authenticate", "Bearer");
        send_error(res, 401, "this endpoint needs Authorization: Bearer <token>");
        return false;
    }

    // The audio of a request body: raw PCM is told by its media type (and ?channels=); every
    // other body is recognised from its bytes.
    static Expected<Pcm> pcm_of_body(const httplib::Request &req, const std::string &data) {
        Expected<Pcm> o;
        const auto given = number_param(req, "channels", 1, 65535, 1);
        if (!given.ok()) {
            o.error = given.error;
            return o;
        }
        const std::uint64_t channels = given.value;
        const std::string type = req.get_header_value("Content-Type");
        const std::span<const std::uint8_t> body(nolk_audio_input(reinterpret_cast<const std::uint8_t *>(data.data())),
                                                 data.size());
        if (type.rfind("audio/L32", 0) == 0) {
            if (type.find("rate=") != std::string::npos && type.find("rate=44100") == std::string::npos) {
                o.error = "raw PCM must be at 44100 Hz";
                return o;
            }
            const std::size_t frame = NOLK_AUDIO_SAMPLE_SIZE * channels;
            if (body.size() % frame != 0) {
                o.error = "raw PCM of " + std::to_string(body.size()) + " bytes is not a whole number of " + std::to_string(channels) +
                          "-channel 32-bit frames";
                return o;
            }
            o.value.bytes = body, o.value.channels = static_cast<std::uint32_t>(channels);
            return o;
        }
        return decode_pcm(body);
    }

    // GET /v1/duplicates: the answer of `catalogue duplicates --json` over the live snapshot,
    // through the candidate index unless ?exhaustive=true (the default under serve --exhaustive).
    void duplicates(const httplib::Request &req, httplib::Response &res) const {
        const auto min_seconds = seconds_param(req, "min_seconds", 1, 86400, 10);
        if (!min_seconds.ok()) return send_error(res, 400, min_seconds.error);
        const auto tolerance = tolerance_param(req, "speed_tolerance");
        if (!tolerance.ok()) return send_error(res, 400, tolerance.error);
        const auto exhaustive = exhaustive_param(req, o.exhaustive);
        if (!exhaustive.ok()) return send_error(res, 400, exhaustive.error);
        const SnapshotPtr snap = live.get();
        CollectionHandle c;
        std::vector<std::string> names;
        for (const Entry &e : snap->refs) {
            if (!add_reference(c, *e.signature, e.bins ? std::span<const std::uint8_t>(*e.bins) : std::span<const std::uint8_t>()))
                return send_error(res, 500, "the stored signature of '" + e.ref.name + "' does not read");
            names.push_back(e.ref.name);
        }
        // One thread: the request is one of the server's workers.
        const Duplicates d = find_duplicates(c, static_cast<std::uint32_t>(names.size()), frames_of_seconds(min_seconds.value),
                                             tolerance.value, 1, exhaustive.value);
        Json j = {{"catalogue", o.catalogue}};
        j.update(duplicates_json(d, names, min_seconds.value, tolerance.value));
        send_json(res, 200, j);
    }

    void identify(const httplib::Request &req, const std::string &data, httplib::Response &res) {
        const auto shown_at_most = number_param(req, "top", 0, UINT32_MAX, 5);
        if (!shown_at_most.ok()) return send_error(res, 400, shown_at_most.error);
        const auto given_tolerance = tolerance_param(req, "speed_tolerance");
        if (!given_tolerance.ok()) return send_error(res, 400, given_tolerance.error);
        // ?exhaustive=true votes every reference, as `match --exhaustive`; false uses the
        // candidate index even when the server was started with --exhaustive.
        const auto given_exhaustive = exhaustive_param(req, o.exhaustive);
        if (!given_exhaustive.ok()) return send_error(res, 400, given_exhaustive.error);
        const bool exhaustive = given_exhaustive.value;
        const auto body = pcm_of_body(req, data);
        if (!body.ok()) return send_error(res, 400, body.error);
        const std::uint64_t top = shown_at_most.value;
        const double tolerance = given_tolerance.value;
        const Pcm &pcm = body.value;
        const double seconds = double(pcm.bytes.size()) / (NOLK_AUDIO_SAMPLE_SIZE * pcm.channels) / NOLK_AUDIO_SAMPLE_RATE;
        if (seconds > double(o.max_query_seconds))
            return send_error(res, 413, "the query lasts " + std::to_string(seconds) + " s, more than the " +
                                            std::to_string(o.max_query_seconds) + " s this server takes");
        const SnapshotPtr snap = live.get();
        const auto start = Clock::now();
        const auto query = query_of(pcm, tolerance);
        if (!query.ok()) return send_error(res, 400, query.error);
        std::int32_t status;
        NolkAudioSearchInfo info{};
        const Output answer = take(&status, [&](auto p, auto n) {
            return nolk_audio_search(query.value.get(), snap->index.get(), nullptr, 0, exhaustive ? NOLK_AUDIO_SEARCH_EXHAUSTIVE : 0u,
                                     &info, p, n);
        });
        if (status != NOLK_AUDIO_OK) return send_error(res, 400, refused(status));
        const Identified r = identified_of(answer.bytes());
        const double took = since(start);
        const std::size_t shown = top == 0 ? r.records.size() : std::min<std::size_t>(top, r.records.size());
        std::vector<std::string> names;
        for (std::size_t k = 0; k < shown; ++k) names.push_back(snap->refs[r.records[k].id].ref.name);
        // With ?speed_tolerance=: the answer of `match --json --speed-tolerance`.
        Json j = tolerance > 0 ? speed_ranking_json(r, tolerance, names, took) : ranking_json(r, names, took);
        j["references"] = snap->refs.size();
        // How the search went, from the size where the candidate index is used, as in `match --json`.
        SearchSummary search;
        search.add(info, snap->refs.size(), snap->binned);
        if (search.reported) j["search"] = search.json();
        if (!pcm.warning.empty()) j["warning"] = pcm.warning;
        send_json(res, 200, j);
    }

    // The segments of a long recording, as `monitor --json` gives them for the same audio.
    void timeline(const httplib::Request &req, const std::string &data, httplib::Response &res) {
        TimelineSeconds m;
        for (auto [key, lo, hi, to] : {std::tuple{"window", 1.0, 600.0, &m.window}, std::tuple{"hop", 0.1, 600.0, &m.hop},
                                       std::tuple{"min_gap", 0.0, 86400.0, &m.min_gap}}) {
            const auto given = seconds_param(req, key, lo, hi, *to);
            if (!given.ok()) return send_error(res, 400, given.error);
            *to = given.value;
        }
        if (m.hop > m.window) return send_error(res, 400, "hop must not be longer than window");
        const auto body = pcm_of_body(req, data);
        if (!body.ok()) return send_error(res, 400, body.error);
        const Pcm &pcm = body.value;
        const SnapshotPtr snap = live.get();
        const auto start = Clock::now();
        std::size_t at = 0;
        const auto next = [&](std::vector<std::uint8_t> &block, std::string &) {
            const std::size_t n = std::min<std::size_t>(std::size_t{1} << 20, pcm.bytes.size() - at);
            block.assign(pcm.bytes.begin() + static_cast<std::ptrdiff_t>(at), pcm.bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
            at += n;
            return at < pcm.bytes.size();
        };
        Json segments = Json::array();
        const TimelineRun run = run_timeline(snap->index.get(), pcm.channels, window_plan(m.window, m.hop), gap_frames(m.min_gap), o.exhaustive, next,
                                             [&](const Segment &s) {
                                                 segments.push_back(segment_json(s, s.known ? snap->refs[s.ref].ref.name : ""));
                                             });
        if (!run.error.empty()) return send_error(res, 400, run.error);
        Json j = {{"segments", segments}, {"summary", summary_json(run, snap->refs.size(), since(start))}};
        if (!pcm.warning.empty()) j["warning"] = pcm.warning;
        send_json(res, 200, j);
    }

    void list(const httplib::Request &req, httplib::Response &res) {
        const auto first = number_param(req, "offset", 0, UINT64_MAX, 0);
        if (!first.ok()) return send_error(res, 400, first.error);
        const auto at_most = number_param(req, "limit", 1, 1000, 100);
        if (!at_most.ok()) return send_error(res, 400, at_most.error);
        const std::uint64_t offset = first.value, limit = at_most.value;
        const SnapshotPtr snap = live.get();
        Json page = Json::array();
        for (std::uint64_t k = offset; k < snap->refs.size() && k < offset + limit; ++k) page.push_back(reference_json(snap->refs[k].ref));
        send_json(res, 200, {{"total", snap->refs.size()}, {"offset", offset}, {"limit", limit}, {"references", page}});
    }

    void get_one(const std::string &name, httplib::Response &res) {
        const SnapshotPtr snap = live.get();
        const auto it = snap->by_name.find(name);
        if (it == snap->by_name.end()) return send_error(res, 404, "no reference named " + name);
        send_json(res, 200, reference_json(snap->refs[it->second].ref));
    }

    // The next snapshot: the current one's entries with `name` left out and `added` appended or
    // put in its place.
    void publish(const std::string &name, const Entry *added) {
        const SnapshotPtr cur = live.get();
        std::vector<Entry> next;
        next.reserve(cur->refs.size() + 1);
        bool placed = false;
        for (const Entry &e : cur->refs) {
            if (e.ref.name != name) {
                next.push_back(e);
            } else if (added) {
                next.push_back(*added), placed = true;
            }
        }
        if (added && !placed) next.push_back(*added);
        std::vector<std::string> refused;
        SnapshotPtr s = build_snapshot(std::move(next), refused);
        for (const auto &n : refused) std::fprintf(stderr, "nolk-audio serve: %s: stored signature refused; left out\n", printable(n).c_str());
        live.swap(std::move(s));
    }

    // A name held by a reference read from a file on this machine is replaced only when the
    // request says so (?replace=true): `catalogue add` keeps that file under that name, and an
    // upload taking it over would leave the file outside the catalogue without a word.
    void put(const httplib::Request &req, const std::string &name, const std::string &data, httplib::Response &res) {
        if (const std::string p = name_problem(name); !p.empty()) return send_error(res, 400, p);
        bool replace = false;
        if (req.has_param("replace")) {
            const std::string v = req.get_param_value("replace");
            if (v != "true" && v != "false") return send_error(res, 400, "replace must be true or false");
            replace = v == "true";
        }
        const auto held_by_file = [&](const std::string &path) {
            send_error(res, 409, "the name " + name + " is held by a reference added from the file " + path +
                                     "; send ?replace=true to replace it with this upload");
        };
        // Refused before the analysis when the live index already tells; the transaction below
        // decides.
        if (const SnapshotPtr snap = live.get(); !replace) {
            const auto it = snap->by_name.find(name);
            if (it != snap->by_name.end() && !snap->refs[it->second].ref.path.empty()) return held_by_file(snap->refs[it->second].ref.path);
        }
        const std::span<const std::uint8_t> body(nolk_audio_input(reinterpret_cast<const std::uint8_t *>(data.data())),
                                                 data.size());
        auto a = analyse(body);
        if (!a.ok()) return send_error(res, 400, a.error);
        if (const std::string why = reference_refusal(a.value); !why.empty()) return send_error(res, 400, why);
        const SignatureInfo s = signature_info(a.value.signature);
        Entry e;
        Reference &r = e.ref;
        r.name = name, r.size = static_cast<std::int64_t>(body.size()), r.hash = content_hash(body);
        r.sample_rate = a.value.source.sample_rate, r.channels = a.value.source.channels, r.seconds = a.value.source.seconds();
        r.frames = s.frames, r.peaks = s.peaks, r.added_at = static_cast<std::int64_t>(std::time(nullptr));
        e.signature = std::make_shared<const std::vector<std::uint8_t>>(std::move(a.value.signature));
        e.bins = std::make_shared<const std::vector<std::uint8_t>>(std::move(a.value.bins));
        r.has_bins = true;

        std::lock_guard lock(write_m);
        const auto stored = store(r, *e.signature, *e.bins, replace);
        if (!stored.ok()) return send_error(res, 500, "catalogue: " + stored.error);
        const std::optional<Reference> &held = stored.value;
        if (held && !held->path.empty() && !replace) return held_by_file(held->path);
        publish(name, &e);
        Json j = reference_json(r);
        if (held) j["replaced"] = reference_json(*held);
        if (!a.value.warning.empty()) j["warning"] = a.value.warning;
        send_json(res, held ? 200 : 201, j);
    }

    void remove(const std::string &name, httplib::Response &res) {
        std::lock_guard lock(write_m);
        auto missing = remove_references(db, {name});
        if (!missing.ok()) return send_error(res, 500, "catalogue: " + missing.error);
        if (!missing.value.empty()) return send_error(res, 404, "no reference named " + name);
        publish(name, nullptr);
        send_json(res, 200, {{"removed", name}});
    }

    // Inserts the reference, or rewrites the row of that name, in one transaction; r.id becomes
    // its row, and the answer what the row held before. A row read from a file (a path) is left
    // as it is unless `replace_file`. An uploaded reference has no path: it was not read from this
    // machine's files.
    Expected<std::optional<Reference>> store(Reference &r, const std::vector<std::uint8_t> &signature, const std::vector<std::uint8_t> &bins,
                                             bool replace_file) {
        Expected<std::optional<Reference>> o;
        if (sqlite3_exec(db.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return o.error = db_error(db), o;
        std::optional<Reference> &held = o.value;
        std::string &err = o.error;
        {
            Statement find(db, "SELECT id, path FROM refs WHERE name = ?");
            Statement ins(db,
                          "INSERT INTO refs(name, path, size, mtime_ns, hash, sample_rate, channels, seconds, frames, peaks, signature,"
                          " added_at, bins) VALUES(?1, '', ?2, 0, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
            Statement upd(db,
                          "UPDATE refs SET path = '', size = ?2, mtime_ns = 0, hash = ?3, sample_rate = ?4, channels = ?5,"
                          " seconds = ?6, frames = ?7, peaks = ?8, signature = ?9, added_at = ?10, bins = ?11 WHERE name = ?1");
            if (!find.s || !ins.s || !upd.s) {
                err = db_error(db);
            } else {
                sqlite3_bind_text(find.s, 1, r.name.data(), static_cast<int>(r.name.size()), SQLITE_STATIC);
                const bool exists = sqlite3_step(find.s) == SQLITE_ROW;
                if (exists) {
                    r.id = sqlite3_column_int64(find.s, 0);
                    // The row as the answers show it: the snapshot holds every stored reference.
                    const SnapshotPtr snap = live.get();
                    const auto it = snap->by_name.find(r.name);
                    held = it != snap->by_name.end() ? snap->refs[it->second].ref : Reference{};
                    held->id = r.id;
                    held->name = r.name;
                    if (const unsigned char *p = sqlite3_column_text(find.s, 1)) held->path = reinterpret_cast<const char *>(p);
                }
                if (!exists || held->path.empty() || replace_file) {
                    sqlite3_stmt *s = exists ? upd.s : ins.s;
                    sqlite3_bind_text(s, 1, r.name.data(), static_cast<int>(r.name.size()), SQLITE_STATIC);
                    sqlite3_bind_int64(s, 2, r.size);
                    sqlite3_bind_int64(s, 3, static_cast<std::int64_t>(r.hash));
                    sqlite3_bind_int64(s, 4, r.sample_rate);
                    sqlite3_bind_int64(s, 5, r.channels);
                    sqlite3_bind_double(s, 6, r.seconds);
                    sqlite3_bind_int64(s, 7, r.frames);
                    sqlite3_bind_int64(s, 8, r.peaks);
                    sqlite3_bind_blob(s, 9, nolk_audio_input(signature.data()), static_cast<int>(signature.size()), SQLITE_STATIC);
                    sqlite3_bind_int64(s, 10, r.added_at);
                    sqlite3_bind_blob(s, 11, nolk_audio_input(bins.data()), static_cast<int>(bins.size()), SQLITE_STATIC);
                    if (sqlite3_step(s) != SQLITE_DONE) err = db_error(db);
                    if (!exists) r.id = sqlite3_last_insert_rowid(db.db);
                }
            }
        }
        if (err.empty() && sqlite3_exec(db.db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) err = db_error(db);
        if (!err.empty()) sqlite3_exec(db.db, "ROLLBACK", nullptr, nullptr, nullptr);
        return o;
    }
};

thread_local Clock::time_point request_start{};

bool parse_listen(const std::string &s, std::string &host, int &port) {
    const auto colon = s.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    host = s.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string p = s.substr(colon + 1);
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port, 10);
    return !p.empty() && ec == std::errc{} && end == p.data() + p.size() && port >= 0 && port <= 65535;
}

bool is_loopback(const std::string &host) { return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0; }

// The token of the file, without the line break and spaces after it.
Expected<std::string> read_token(const std::string &file) {
    Expected<std::string> t;
    std::ifstream f(file, std::ios::binary);
    std::getline(f, t.value);
    while (!t.value.empty() && std::isspace(static_cast<unsigned char>(t.value.back()))) t.value.pop_back();
    if (!f && !f.eof()) return t.error = "cannot read the token file", t;
    if (t.value.empty()) return t.error = "the token file holds no token", t;
    return t;
}

// The first snapshot: every reference of the catalogue whose stored signature the library takes.
Expected<SnapshotPtr> load_snapshot(const Db &db, const std::string &catalogue) {
    Expected<SnapshotPtr> o;
    auto refs = list_references(db, true);
    if (!refs.ok()) return o.error = std::move(refs.error), o;
    std::vector<Entry> entries;
    for (Reference &r : refs.value) {
        Entry e;
        e.signature = std::make_shared<const std::vector<std::uint8_t>>(std::move(r.signature));
        if (!r.bins.empty()) e.bins = std::make_shared<const std::vector<std::uint8_t>>(std::move(r.bins));
        r.signature = {}, r.bins = {};
        e.ref = std::move(r);
        entries.push_back(std::move(e));
    }
    std::vector<std::string> refused;
    o.value = build_snapshot(std::move(entries), refused);
    for (const auto &n : refused) print_error(catalogue, "reference " + n + ": stored signature fails validation; left out");
    return o;
}

// The timeouts and sizes every connection and request keeps to.
void set_limits(HttpServer &http, const ServeOptions &o, std::size_t connections) {
    http.connections = connections;
    http.request_timeout = std::chrono::seconds(o.timeout_seconds);
    http.write_timeout_ms = static_cast<int>(o.timeout_seconds * 1000);
    http.set_payload_max_length(o.max_body_mb * 1024 * 1024);
    http.set_read_timeout(static_cast<time_t>(o.timeout_seconds), 0);
    http.set_write_timeout(static_cast<time_t>(o.timeout_seconds), 0);
    // What the answers' Keep-Alive header says; the connection loop keeps to the same numbers.
    http.set_keep_alive_timeout(kIdleMs / 1000);
    http.set_keep_alive_max_count(kRequestsPerConnection);
}

// What happens around every request: its time and log line, and the answers no handler wrote.
void set_answers(HttpServer &http, Server &srv, const ServeOptions &o) {
    http.set_pre_routing_handler([](const httplib::Request &, httplib::Response &) {
        request_start = Clock::now();
        return httplib::Server::HandlerResponse::Unhandled;
    });
    http.set_logger([&srv](const httplib::Request &req, const httplib::Response &res) {
        const double seconds = request_start == Clock::time_point{} ? 0.0 : since(request_start);
        request_start = {};
        srv.metrics.record(route_of(req.path).endpoint, res.status, seconds);
        closing = res.get_header_value("Connection") == "close", answered = true;
        char tail[64];
        std::snprintf(tail, sizeof tail, " %d %zu %.1f\n", res.status, res.body.size(), seconds * 1e3);
        const std::string line = printable(req.method) + " " + printable(req.path) + tail;
        [[maybe_unused]] const auto w = ::write(STDERR_FILENO, line.data(), line.size());  // one line, one write
    });
    http.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr ep) {
        std::string why = "internal error";
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception &e) {
            why += std::string(": ") + e.what();
        } catch (...) {
        }
        send_error(res, 500, why);
    });
    // Answers that no handler wrote: unknown paths, wrong methods, bodies over the limit.
    const std::string late = late_text(std::chrono::seconds(o.timeout_seconds));
    http.set_error_handler(httplib::Server::HandlerWithResponse([late](const httplib::Request &req, httplib::Response &res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        const Route r = route_of(req.path);
        if (request_late) {
            res.set_header("Connection", "close");
            send_error(res, 408, late);
        } else if (res.status == 404 && *r.methods) {
            res.set_header("Allow", r.methods);
            send_error(res, 405, req.method + " is not allowed here; allowed: " + r.methods);
        } else if (res.status == 404) {
            send_error(res, 404, "no such endpoint");
        } else if (res.status == 413) {
            send_error(res, 413, "the body is larger than the limit of this server");
        } else {
            send_error(res, res.status, "the request could not be served (HTTP " + std::to_string(res.status) + ")");
        }
        return httplib::Server::HandlerResponse::Handled;
    }));
}

// Reads a request's body for a handler. Bodies are read here rather than by the library, so that
// no content type (a form, say) changes how they are taken; the payload limit applies all the
// same. A body over the limit is refused from its Content-Length before any of it is read, or,
// sent in chunks, as soon as it passes the limit; the connection is closed then, as the rest of
// the body is not read.
auto body_reader(const ServeOptions &o) {
    const std::size_t limit = o.max_body_mb * 1024 * 1024;
    const std::string late = late_text(std::chrono::seconds(o.timeout_seconds));
    return [limit, late](const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &reader, std::string &body) {
        const auto refuse = [&](int status, const std::string &why) {
            res.set_header("Connection", "close");
            send_error(res, status, why);
            return false;
        };
        const std::string too_big = "the body is larger than the limit of " + std::to_string(limit / (1024 * 1024)) + " MiB";
        if (req.is_multipart_form_data()) return refuse(400, "send the audio as the request body, not as a form");
        if (req.has_header("Content-Length")) {
            const std::string n = req.get_header_value("Content-Length");
            std::uint64_t length = 0;
            const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), length, 10);
            if (ec == std::errc::result_out_of_range || (ec == std::errc{} && end == n.data() + n.size() && length > limit))
                return refuse(413, too_big);
            // One allocation of the body's size, not a series of growing ones left about the
            // connection thread's heap.
            if (ec == std::errc{} && end == n.data() + n.size()) body.reserve(static_cast<std::size_t>(length));
        }
        bool over = false;
        const bool read = reader([&](const char *d, std::size_t n) {
            if (body.size() + n > limit) return !(over = true);
            body.append(d, n);
            return true;
        });
        if (over) return refuse(413, too_big);
        if (!read && request_late) return refuse(408, late);
        if (!read) return refuse(400, "the body could not be read");
        return true;
    };
}

// The endpoints: the page, identification, timelines, duplicates, the references, health, metrics.
void add_routes(HttpServer &http, Server &srv, Workers &workers, const ServeOptions &o) {
    for (const WebFile &f : kWebFiles)
        http.Get(f.url, [&f](const httplib::Request &, httplib::Response &res) {
            res.set_content(reinterpret_cast<const char *>(f.bytes), f.size, f.type);
        });
    // A name is any text after the prefix: line breaks too (`.` would stop at them), so that such a
    // name reaches the name check and is refused as a name.
    const std::string kReferencePattern = R"(/v1/references/([\s\S]+))";
    const auto body_of = body_reader(o);
    http.Post("/v1/identify", [&srv, &workers, body_of](const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &reader) {
        if (std::string body; body_of(req, res, reader, body)) workers.run([&] { srv.identify(req, body, res); });
    });
    http.Post("/v1/timeline", [&srv, &workers, body_of](const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &reader) {
        if (std::string body; body_of(req, res, reader, body)) workers.run([&] { srv.timeline(req, body, res); });
    });
    http.Get("/v1/duplicates", [&srv](const httplib::Request &req, httplib::Response &res) { srv.duplicates(req, res); });
    http.Get("/v1/references", [&srv](const httplib::Request &req, httplib::Response &res) { srv.list(req, res); });
    http.Get(kReferencePattern, [&srv](const httplib::Request &req, httplib::Response &res) { srv.get_one(req.matches[1], res); });
    http.Put(kReferencePattern, [&srv, &workers, body_of](const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &reader) {
        // The token is checked before a byte of the body is read.
        std::string body;
        if (srv.authorised(req, res) && body_of(req, res, reader, body)) workers.run([&] { srv.put(req, req.matches[1], body, res); });
    });
    http.Delete(kReferencePattern, [&srv](const httplib::Request &req, httplib::Response &res) {
        if (srv.authorised(req, res)) srv.remove(req.matches[1], res);
    });
    http.Get("/v1/health", [&srv](const httplib::Request &, httplib::Response &res) {
        const SnapshotPtr s = srv.live.get();
        send_json(res, 200,
                  {{"status", "ok"}, {"version", NOLK_AUDIO_VERSION}, {"references", s->refs.size()}, {"peaks", s->peaks},
                   {"uptime_seconds", since(srv.started)}});
    });
    http.Get("/metrics", [&srv](const httplib::Request &, httplib::Response &res) {
        res.set_content(srv.metrics.text(*srv.live.get()), "text/plain; version=0.0.4");
    });
}

// Serves on the bound socket until a stop signal, then finishes the requests in flight for up to
// the grace period; whether the server listened to the end.
bool serve_until_stopped(HttpServer &http, const ServeOptions &o, const sigset_t &stop_signals) {
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        if (done) return;
        std::fprintf(stderr, "nolk-audio serve: %s: finishing the requests in flight\n", sig == SIGTERM ? "SIGTERM" : "SIGINT");
        http.stop();
        // Requests still running when the grace period is over are abandoned: every write that
        // was answered is already committed, and an unanswered one rolls back.
        for (std::uint64_t t = 0; t < o.grace_seconds * 10 && !done; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!done) {
            std::fprintf(stderr, "nolk-audio serve: grace period over; exiting with requests unfinished\n");
            std::_Exit(kOk);
        }
    });
    const bool listened = http.listen_after_bind();
    done = true;
    pthread_kill(stopper.native_handle(), SIGTERM);  // wakes sigwait when no signal came
    stopper.join();
    return listened;
}

}  // namespace

int cmd_serve(const ServeOptions &o) {
    std::string host;
    int port = 0;
    if (!parse_listen(o.listen, host, port)) {
        std::fprintf(stderr, "nolk-audio serve: --listen wants HOST:PORT, not '%s'\n", o.listen.c_str());
        return kUsage;
    }
    Server srv{o, {}, {}, {}, {}, {}};
    if (!o.token_file.empty()) {
        auto token = read_token(o.token_file);
        if (!token.ok()) return print_error(o.token_file, token.error), kFailed;
        srv.token = std::move(token.value);
    }
    auto db = open_catalogue(o.catalogue, Mode::Write);
    if (!db.ok()) return print_error(o.catalogue, db.error), kFailed;
    srv.db = std::move(db.value);
    auto first = load_snapshot(srv.db, o.catalogue);
    if (!first.ok()) return print_error(o.catalogue, first.error), kFailed;
    srv.live.swap(std::move(first.value));

    // Signals are taken by one thread with sigwait; every other thread has them blocked.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM), sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const std::size_t threads = o.threads ? o.threads : std::max(1u, std::thread::hardware_concurrency());
    const std::size_t connections = o.connections ? o.connections : std::max<std::size_t>(64, 4 * threads);
    // Memory a thread frees stays with its malloc arena for the next request (the tool keeps up to
    // 64 MiB of it, see main): with an arena for each of many connection threads, each would keep
    // the largest body it ever read. The threads share a few arenas instead, so what is kept is
    // bounded by the most the server ever held at once.
    mallopt(M_ARENA_MAX, static_cast<int>(std::min<std::size_t>(threads + 1, 64)));
    Workers workers(threads);
    HttpServer http;
    set_limits(http, o, connections);
    set_answers(http, srv, o);
    add_routes(http, srv, workers, o);

    const int bound = port == 0 ? http.bind_to_any_port(host) : (http.bind_to_port(host, port) ? port : -1);
    if (bound < 0) return print_error(o.listen, "cannot listen there"), kFailed;
    if (!is_loopback(host) && srv.token.empty())
        std::fprintf(stderr, "nolk-audio serve: warning: listening beyond loopback with writes open to anyone (no --token-file)\n");
    std::fprintf(stderr, "nolk-audio serve: listening on http://%s:%d (%zu references, %zu threads, %zu connections)\n", host.c_str(),
                 bound, srv.live.get()->refs.size(), threads, connections);
    std::fflush(stderr);

    const bool listened = serve_until_stopped(http, o, stop_signals);
    srv.db = Db{};
    std::fprintf(stderr, "nolk-audio serve: stopped\n");
    return listened ? kOk : kFailed;
}

}  // namespace cli
