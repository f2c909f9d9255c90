// voices: the synthetic test signal as a WAV file.
#pragma once

#include <cstdint>
#include <string>

namespace cli {

struct VoicesOptions {
    std::uint64_t seed = 0, seconds = 0;
    std::string out;
    bool json = false;
};
int cmd_voices(const VoicesOptions &o);

}  // namespace cli
