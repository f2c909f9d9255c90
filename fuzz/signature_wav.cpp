// nolk_audio_signature_wav on arbitrary bytes.
#include "checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace fuzz;
    const std::uint8_t *in = nolk_audio_input(data);
    const Out s = call_twice([&](auto p, auto n) { return nolk_audio_signature_wav(in, size, p, n); });
    // Any bytes, even unparsable ones, must give 0 or -2 and never -1.
    require(s.status != -1, "non-null arguments are no argument error");
    if (s.status == 0) check_signature(s.bytes);
    return 0;
}
