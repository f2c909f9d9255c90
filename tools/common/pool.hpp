// The tool's threads for work that splits into independent pieces: a few threads started
// together and joined together, and parallel_for over them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace cli {

// `jobs`, or one per core when 0.
inline unsigned jobs_or_cores(std::size_t jobs) {
    return jobs ? static_cast<unsigned>(jobs) : std::max(1u, std::thread::hardware_concurrency());
}

// `count` threads running `work`, beside the thread that started them; join() (or the
// destructor) waits for all of them.
class Threads {
public:
    Threads() = default;
    Threads(std::size_t count, const std::function<void()> &work) {
        threads_.reserve(count);
        for (std::size_t k = 0; k < count; ++k) threads_.emplace_back(work);
    }
    Threads(const Threads &) = delete;
    Threads &operator=(const Threads &) = delete;
    ~Threads() { join(); }
    void join() {
        for (std::thread &t : threads_) t.join();
        threads_.clear();
    }

private:
    std::vector<std::thread> threads_;
};

// body(i) for every i in [0, n), on `threads` threads started here, each taking the next i in
// turn; run() lets the calling thread take its share too, join() (or the destructor) waits for
// the rest. Which thread runs which i is not fixed: whatever must not depend on it is told by i.
template <class Body>
class ForEach {
public:
    ForEach(std::size_t n, std::size_t threads, Body body) : n_(n), body_(std::move(body)), threads_(threads, [this] { run(); }) {}
    void run() {
        for (std::size_t i; (i = next_++) < n_;) body_(i);
    }
    void join() { threads_.join(); }

private:
    const std::size_t n_;
    Body body_;
    std::atomic<std::size_t> next_{0};
    Threads threads_;  // last: they start once the rest is ready
};

// body(i) for every i in [0, n), on up to `jobs` threads (the calling one among them); returns
// when every call has.
template <class Body>
void parallel_for(std::size_t n, std::size_t jobs, Body body) {
    const std::size_t threads = std::max<std::size_t>(1, std::min<std::size_t>(std::max<std::size_t>(jobs, 1), n));
    ForEach<Body> each(n, threads - 1, std::move(body));
    each.run();
}

}  // namespace cli
