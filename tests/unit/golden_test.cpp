// Replays the golden cases through the shared object's C interface.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>

#include "nolk_audio.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;

// Root of the golden data: cases.json and the blobs directory of inputs and expected outputs both
// sit under it.
const std::string kDir = NOLK_GOLDEN_DIR;

// Reads a named blob whole. A file that cannot be opened is recorded as a non-fatal failure and
// yields an empty vector, so the op goes on and fails on its own checks.
Bytes blob(const std::string &name) {
    std::ifstream f(kDir + "/blobs/" + name, std::ios::binary);
    EXPECT_TRUE(f.good()) << name;
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// One named case whose ops are a JSON array of calls, replayed in order against the builders they
// create in named slots.
struct Case {
    std::string name;
    json ops;
};

// Runs when the suite is instantiated. Each element of cases.json must carry a name and an ops
// array.
std::vector<Case> load() {
    std::ifstream f(kDir + "/cases.json");
    std::vector<Case> cases;
    for (const json &c : json::parse(f)) cases.push_back({c["name"], c["ops"]});
    return cases;
}

// Lets gtest print a parameter by its case name rather than as raw JSON.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Golden : public testing::TestWithParam<Case> {};

// How references reach a builder: from their audio, or as the stored signature stream of it.
enum class Adds { Audio, StoredSignatures };

// nolk_audio_index_add through a signature stream: the statuses and the builder come out the
// same, since the stream carries exactly the signature that the add computes.
std::int32_t add_via_signature(NolkAudioIndex *b, const std::uint8_t *in, std::size_t len, std::uint32_t channels) {
    std::uint8_t *sig = nullptr;
    std::size_t sig_len = 0;
    const std::int32_t status = nolk_audio_signature_pcm(in, len, channels, &sig, &sig_len);
    if (status != NOLK_AUDIO_OK) return status;
    // The signature buffer is freed with its own length whatever the add returns. A failed
    // signature returns its status before the builder is touched.
    const std::int32_t added = nolk_audio_index_add_signature(b, sig, sig_len);
    nolk_audio_free(sig, sig_len);
    return added;
}

// nolk_audio_match through the query's signature stream, in the same way.
std::int32_t match_via_signature(const NolkAudioIndex *b, const std::uint8_t *in, std::size_t len, std::uint32_t channels,
                                 std::uint8_t **out_ptr, std::size_t *out_len) {
    std::uint8_t *sig = nullptr;
    std::size_t sig_len = 0;
    const std::int32_t status = nolk_audio_signature_pcm(in, len, channels, &sig, &sig_len);
    if (status != NOLK_AUDIO_OK) return status;
    const std::int32_t matched = nolk_audio_match_signature(b, sig, sig_len, out_ptr, out_len);
    nolk_audio_free(sig, sig_len);
    return matched;
}

// Runs one op. Slots map names to builders: index_new fills a slot and index_free empties it.
// builder() passes nullptr when the op's slot is null, so cases can call with a null handle. An
// unknown slot name throws from at().
void run(const json &op, std::map<std::string, NolkAudioIndex *> &slots, Adds adds) {
    const std::string fn = op["fn"];
    const auto builder = [&]() -> NolkAudioIndex * {
        return op["slot"].is_null() ? nullptr : slots.at(op["slot"]);
    };
    if (fn == "index_new") {
        slots[op["slot"]] = nolk_audio_index_new();
        ASSERT_NE(slots[op["slot"]], nullptr);
        return;
    }
    if (fn == "index_free") {
        nolk_audio_index_free(builder());
        if (!op["slot"].is_null()) slots.erase(op["slot"]);
        return;
    }
    if (fn == "free") {
        // Frees either nullptr or address 1 with the op's length. Address 1 is the same non-null
        // placeholder that empty outputs are expected to carry further down.
        nolk_audio_free(op.value("null", false) ? nullptr : reinterpret_cast<std::uint8_t *>(1),
                        op.value("len", std::size_t{0}));
        return;
    }
    Bytes input;
    const std::uint8_t *in = nullptr;
    // len may be shorter than the blob, so only its first len bytes are passed. The assert keeps
    // len within the blob.
    const std::size_t len = op.value("len", std::size_t{0});
    if (op.contains("input") && !op["input"].is_null()) {
        input = blob(op["input"]);
        ASSERT_LE(len, input.size());
        input.push_back(0);  // a valid address for len 0
        in = input.data();
    }
    // Outputs start at sentinels so that a failing call can be checked to have left both
    // untouched.
    std::uint8_t *sentinel_ptr = reinterpret_cast<std::uint8_t *>(0x1234);
    std::size_t sentinel_len = 0x4321;
    std::uint8_t *out = sentinel_ptr;
    std::size_t out_len = sentinel_len;
    // An op may set out_ptr or out_len to false so that a null out-parameter is passed; both
    // default to a real address.
    std::uint8_t **op_ptr = op.value("out_ptr", true) ? &out : nullptr;
    std::size_t *op_len = op.value("out_len", true) ? &out_len : nullptr;
    const std::uint32_t channels = op.value("channels", std::uint32_t{0});
    std::int32_t status;
    if (fn == "decode_wav")
        status = nolk_audio_decode_wav(in, len, op_ptr, op_len);
    else if (fn == "signature_wav")
        status = nolk_audio_signature_wav(in, len, op_ptr, op_len);
    else if (fn == "signature_pcm")
        status = nolk_audio_signature_pcm(in, len, channels, op_ptr, op_len);
    else if (fn == "voices_pcm")
        status = nolk_audio_voices_pcm(op["seed"].get<std::uint64_t>(), op["count"].get<std::uint64_t>(), op_ptr, op_len);
    else if (fn == "index_add")
        status = adds == Adds::Audio ? nolk_audio_index_add(builder(), in, len, channels)
                                     : add_via_signature(builder(), in, len, channels);
    else if (fn == "match")
        status = adds == Adds::Audio ? nolk_audio_match(builder(), in, len, channels, op_ptr, op_len)
                                     : match_via_signature(builder(), in, len, channels, op_ptr, op_len);
    else
        FAIL() << "unknown op " << fn;
    ASSERT_EQ(status, op["expect_status"].get<int>()) << fn;
    if (status != 0) {
        EXPECT_EQ(out, sentinel_ptr);
        EXPECT_EQ(out_len, sentinel_len);
        return;
    }
    if (!op.contains("expect_output")) return;
    const Bytes expect = blob(op["expect_output"]);
    ASSERT_EQ(out_len, expect.size()) << fn;
    // An empty output must come back as address 1 with length 0, not as nullptr.
    if (expect.empty()) {
        EXPECT_EQ(out, reinterpret_cast<std::uint8_t *>(1));
    } else {
        EXPECT_TRUE(std::equal(expect.begin(), expect.end(), out)) << fn << ": bytes differ";
    }
    nolk_audio_free(out, out_len);
}

// Each case starts with no builders. Any builder the ops left open is freed at the end, so cases
// need not free every slot.
void replay(const Case &c, Adds adds) {
    std::map<std::string, NolkAudioIndex *> slots;
    for (const json &op : c.ops) {
        SCOPED_TRACE(op.dump().substr(0, 200));
        run(op, slots, adds);
        // An ASSERT inside run only returns from run, so the loop checks for a fatal failure
        // itself and stops replaying after the first one.
        if (testing::Test::HasFatalFailure()) break;
    }
    for (auto &[name, b] : slots) nolk_audio_index_free(b);
}

TEST_P(Golden, Replays) { replay(GetParam(), Adds::Audio); }

// Every builder case again with each reference added, and each query matched, as its stored
// signature.
TEST_P(Golden, ReplaysWithStoredSignatures) { replay(GetParam(), Adds::StoredSignatures); }

// gtest needs names made of letters, digits and underscores, so every other character becomes '_'.
// The index suffix keeps cases with equal names apart.
INSTANTIATE_TEST_SUITE_P(Cases, Golden, testing::ValuesIn(load()), [](const auto &info) {
    std::string n = info.param.name;
    for (char &c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return n + "_" + std::to_string(info.index);
});

}  // namespace
