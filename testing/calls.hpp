// Calls of the C interface that hand out a buffer, as a test makes them: the out-parameters start
// as sentinels, so that a failed call can be checked to have left them alone, and the buffer is
// copied out and given back at once.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nolk_audio.h"

namespace support {

inline std::uint8_t *const kSentinelPtr = reinterpret_cast<std::uint8_t *>(0x5a5a);
inline constexpr std::size_t kSentinelLen = 0xa5a5;

// One call's outcome with the bytes copied out and the buffer released.
struct Out {
    std::int32_t status;
    std::vector<std::uint8_t> bytes;
    bool untouched;  // out-parameters still hold the sentinels
};

// f(out_ptr, out_len) runs the call. An empty result must be the placeholder address 1.
template <class F>
Out call(F f) {
    std::uint8_t *p = kSentinelPtr;
    std::size_t n = kSentinelLen;
    Out o{f(&p, &n), {}, false};
    o.untouched = p == kSentinelPtr && n == kSentinelLen;
    if (o.status == NOLK_AUDIO_OK) {
        if (n == 0) {
            EXPECT_EQ(p, reinterpret_cast<std::uint8_t *>(1));
        } else {
            o.bytes.assign(p, p + n);
        }
        nolk_audio_free(p, n);
    }
    return o;
}

}  // namespace support
