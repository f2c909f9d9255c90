// monitor: from when to when each catalogue recording plays in a long input or a live stream.
#pragma once

#include <cstdint>
#include <string>

#include "timeline.hpp"

namespace cli {

struct MonitorOptions : TimelineSeconds {
    std::string catalogue, input;  // input "-": standard input
    std::uint64_t raw_channels = 0;  // 0: the input is an audio file or a WAV stream
    bool json = false;
    bool exhaustive = false;  // every window votes every reference
};

int cmd_monitor(const MonitorOptions &o);

}  // namespace cli
