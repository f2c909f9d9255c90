// monitor: from when to when each catalogue recording plays in a long input or a live stream.
#pragma once

#include <cstdint>
#include <string>

#include "timeline.hpp"

namespace cli {

struct MonitorOptions {
    std::string catalogue, input;  // input "-": standard input
    double window = 10, hop = 5;   // seconds
    double min_gap = 5;            // shortest unknown stretch reported, in seconds
    std::uint64_t raw_channels = 0;  // 0: the input is an audio file or a WAV stream
    bool json = false;
};

int cmd_monitor(const MonitorOptions &o);

}  // namespace cli
