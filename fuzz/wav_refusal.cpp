// nolk_audio_wav_refusal on arbitrary files, and the verdict on arbitrary numbers: a text exactly
// when the decoder refuses the file, the decoder's own display text, at one address every
// time. The first 10 bytes, read as peaks (u32), votes (u32) and tries (u16), give a confidence
// that is finite, not negative and does not fall with more votes, and the verdict follows it.
#include <cmath>
#include <cstring>
#include <string>

#include "checks.hpp"
#include "error.hpp"
#include "nolk_audio_engine.h"
#include "wav.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace fuzz;
    const std::uint8_t *in = nolk_audio_input(data);
    const char *why = nolk_audio_wav_refusal(in, size);
    const Out d = call([&](auto p, auto n) { return nolk_audio_decode_wav(in, size, p, n); });
    require((why != nullptr) == (d.status != 0), "a text exactly when the decoder refuses the file");
    require(nolk_audio_wav_refusal(in, size) == why, "the same text at the same address");
    if (why) {
        const auto layout = wav::parse({in, size});
        require(!layout.ok() && error::display(layout.error()) == why, "the decoder's own text");
    }
    if (size >= 10) {
        const std::uint32_t peaks = nolk_audio_le32(data) % 5000, votes = nolk_audio_le32(data + 4) % 6000;
        const std::size_t tries = data[8] | data[9] << 8;
        const double c = nolk_audio_confidence(peaks, votes), more = nolk_audio_confidence(peaks, votes + 1);
        require(std::isfinite(c) && c >= 0, "a finite confidence, not negative");
        require(more >= c, "more votes, no less confidence");
        require(nolk_audio_accepted(peaks, votes, tries) == (votes >= NOLK_AUDIO_MINIMUM_VOTES && c >= nolk_audio_identified_at(tries)),
                "accepted at the threshold of the tries");
        const std::uint32_t runner_up = nolk_audio_le32(data) >> 13 & 0x7ff;
        const double l = nolk_audio_local_score(votes, runner_up);
        require(std::isfinite(l) && nolk_audio_local_score(votes + 1, runner_up) > l, "more votes, a higher local score");
        require(nolk_audio_accepted_local(peaks, votes, runner_up, tries) ==
                    (votes >= NOLK_AUDIO_MINIMUM_VOTES && (c >= nolk_audio_identified_at(tries) || l >= nolk_audio_local_at(tries))),
                "accepted by confidence or local score at the thresholds of the tries");
    }
    return 0;
}
