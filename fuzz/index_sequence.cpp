// A builder fed by the input: byte 0 is the channel count (1 to 4), then pieces of PCM, each
// behind a 2-byte length. All pieces but the last are added, the last is the query; the match
// runs twice and the builder is freed.
#include "checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace fuzz;
    if (size < 1) return 0;
    const std::uint32_t channels = 1 + data[0] % 4;
    std::vector<Bytes> pieces;
    for (std::size_t at = 1; at < size;) {
        std::size_t len = data[at];
        if (at + 1 < size) len |= std::size_t{data[at + 1]} << 8;
        at += 2;
        len = std::min(len * 4, size > at ? size - at : 0);
        pieces.emplace_back(data + at, data + at + len);
        at += len;
    }
    if (pieces.empty()) pieces.emplace_back();
    NolkAudioIndex *builder = nolk_audio_index_new();
    require(builder != nullptr, "a builder");
    std::uint32_t added = 0;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        const Bytes &p = pieces[i];
        const std::int32_t rc = nolk_audio_index_add(builder, nolk_audio_input(p.data()), p.size(), channels);
        require(rc == 0 || rc == -2, "add succeeds or rejects the audio");
        added += rc == 0;
    }
    const Bytes &q = pieces.back();
    const Out m = call_twice([&](auto p, auto n) {
        return nolk_audio_match(builder, nolk_audio_input(q.data()), q.size(), channels, p, n);
    });
    if (m.status == 0) check_match(m.bytes, added);
    nolk_audio_index_free(builder);
    return 0;
}
