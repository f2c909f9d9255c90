// serve: the catalogue behind an HTTP interface (JSON under /v1, Prometheus text at /metrics, a
// small page at /).
#pragma once

#include <cstdint>
#include <string>

namespace cli {

struct ServeOptions {
    std::string catalogue;
    std::string listen = "127.0.0.1:8080";
    std::uint64_t threads = 0;             // 0: one per core
    std::uint64_t connections = 0;         // 0: 64, or 4 per thread when that is more
    std::uint64_t max_body_mb = 64;
    std::uint64_t max_query_seconds = 600;
    std::uint64_t timeout_seconds = 10;    // the deadline of a request's headers and body; the write timeout
    std::uint64_t grace_seconds = 10;      // how long requests in flight may run after SIGTERM
    std::string token_file;
    bool exhaustive = false;               // identify votes every reference unless a request says otherwise
};
int cmd_serve(const ServeOptions &o);

}  // namespace cli
