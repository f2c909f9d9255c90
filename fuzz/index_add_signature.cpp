// nolk_audio_index_add_signature on arbitrary bytes (the seeds are valid streams, so mutations
// stay close to them): a refused stream leaves the builder empty, an accepted one is a stream
// the library could have written, and matching against it gives a well-formed, repeatable
// match stream; as a query, the same bytes are refused or matched in the same way.
#include "checks.hpp"

namespace {

// A query with peaks in many bands and frames: 3 s of the synthetic voices.
const fuzz::Bytes &query() {
    static const fuzz::Bytes q = fuzz::call([](auto p, auto n) { return nolk_audio_voices_pcm(11, 3 * NOLK_AUDIO_SAMPLE_RATE, p, n); }).bytes;
    return q;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace fuzz;
    NolkAudioIndex *builder = nolk_audio_index_new();
    const std::int32_t rc = nolk_audio_index_add_signature(builder, nolk_audio_input(data), size);
    require(rc == 0 || rc == -2, "a stored signature is accepted or refused as not a signature");
    if (rc == 0) check_signature(Bytes(data, data + size));
    const Bytes &q = query();
    const Out m = call_twice([&](auto p, auto n) { return nolk_audio_match(builder, q.data(), q.size(), 1, p, n); });
    require(m.status == 0, "the query matches");
    check_match(m.bytes, rc == 0 ? 1 : 0);
    // The same bytes as a query: refused exactly when the add refused them.
    const Out self = call_twice([&](auto p, auto n) { return nolk_audio_match_signature(builder, nolk_audio_input(data), size, p, n); });
    require(self.status == rc, "a stored query is refused exactly when a stored reference is");
    if (rc == 0) check_match(self.bytes, 1);
    nolk_audio_index_free(builder);
    return 0;
}
