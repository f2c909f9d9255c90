// decode: a WAV file's layout, and its samples as raw PCM.
#pragma once

#include <string>

namespace cli {

struct DecodeOptions {
    std::string file, raw;
    bool json = false;
};
int cmd_decode(const DecodeOptions &o);

}  // namespace cli
