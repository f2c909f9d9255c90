// The verdict on real match streams from the shared object: it must not depend on how many
// other references the catalogue holds. A catalogue of one reference has no runner-up, and
// foreign audio must still be refused; a recording held twice (the same audio, or a copy that
// went through another coding) ties with itself, and must still be identified, both copies
// accepted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "streams.hpp"
#include "verdict.hpp"

using namespace cli;

namespace {

constexpr std::size_t kRate = NOLK_AUDIO_SAMPLE_RATE;

class Catalogue {
public:
    Catalogue() : index_(nolk_audio_index_new()) {}
    ~Catalogue() { nolk_audio_index_free(index_); }
    Catalogue(const Catalogue &) = delete;
    Catalogue &operator=(const Catalogue &) = delete;

    void add(const std::vector<std::int32_t> &s) {
        const auto pcm = pcm_bytes(s);
        ASSERT_EQ(nolk_audio_index_add(index_, input(pcm), pcm.size(), 1), NOLK_AUDIO_OK);
    }
    MatchResult match(const std::vector<std::int32_t> &s) const {
        const auto pcm = pcm_bytes(s);
        std::int32_t status;
        const Output o = take(&status, [&](auto p, auto n) { return nolk_audio_match(index_, input(pcm), pcm.size(), 1, p, n); });
        EXPECT_EQ(status, NOLK_AUDIO_OK);
        return match_result(o);
    }

private:
    NolkAudioIndex *index_;
};

std::vector<std::int32_t> excerpt(const std::vector<std::int32_t> &s, double from_s, double seconds) {
    const auto a = s.begin() + std::ptrdiff_t(from_s * kRate);
    return {a, a + std::ptrdiff_t(seconds * kRate)};
}

// A copy as another file of the same recording would hold it: 3 dB down, quantised to 16 bits,
// with 0.1 s more lead-in.
std::vector<std::int32_t> other_copy(const std::vector<std::int32_t> &s) {
    std::vector<std::int32_t> c(kRate / 10, 0);
    for (const std::int32_t x : s) c.push_back(static_cast<std::int32_t>(std::lround(x * 0.7071 / 65536.0)) * 65536);
    return c;
}

std::vector<std::size_t> accepted_ids(const MatchResult &r) {
    std::vector<std::size_t> ids;
    for (const auto &m : r.matches)
        if (accepted(r, m)) ids.push_back(m.id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

TEST(VerdictCatalogue, OneReferenceRefusesForeignAudioAndIdentifiesItsOwn) {
    const auto ref = voices_samples(4100, 60 * kRate);
    Catalogue c;
    c.add(ref);
    // Foreign clips: other voices of both lengths the tool is used with, and noise.
    for (std::uint64_t seed = 9000; seed < 9024; ++seed) {
        const auto r = c.match(voices_samples(seed, (seed % 2 ? 10 : 5) * kRate));
        ASSERT_FALSE(r.matches.empty()) << seed;  // chance votes alone: the case the margin missed
        EXPECT_FALSE(identified(r)) << seed << ": confidence " << confidence(r);
        EXPECT_TRUE(accepted_ids(r).empty()) << seed;
    }
    for (const double from : {3.0, 21.5, 47.0}) {
        const auto r = c.match(excerpt(ref, from, 5));
        EXPECT_TRUE(identified(r)) << from << ": confidence " << confidence(r);
        EXPECT_NEAR(-double(r.matches.at(0).offset) * kSecondsPerFrame, from, 0.05);
    }
}

TEST(VerdictCatalogue, ARecordingHeldTwiceIsIdentifiedWithBothCopiesAccepted) {
    const auto song = voices_samples(4200, 60 * kRate);
    const struct {
        const char *what;
        std::vector<std::int32_t> second;
    } cases[] = {{"the same audio twice", song}, {"another coding of it", other_copy(song)}};
    for (const auto &k : cases) {
        Catalogue c;
        c.add(voices_samples(4300, 60 * kRate));  // id 0: another recording
        c.add(song);                               // id 1
        c.add(voices_samples(4400, 60 * kRate));  // id 2
        c.add(k.second);                           // id 3
        for (const double from : {5.0, 30.0}) {
            const auto r = c.match(excerpt(song, from, 8));
            ASSERT_GE(r.matches.size(), 2u) << k.what;
            EXPECT_TRUE(identified(r)) << k.what << " from " << from << ": confidence " << confidence(r);
            EXPECT_EQ(accepted_ids(r), (std::vector<std::size_t>{1, 3})) << k.what << " from " << from;
        }
        // Foreign audio against the same catalogue is still refused.
        EXPECT_FALSE(identified(c.match(voices_samples(9100, 8 * kRate)))) << k.what;
    }
}

}  // namespace
