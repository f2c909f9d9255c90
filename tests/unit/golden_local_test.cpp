// The vote kernel on the signatures of the golden cases: every instruction-set path and kernel
// against the literal twin, which builds each reference's whole histogram (best offset, votes
// and the local runner-up around it).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "literal.hpp"
#include "reference.hpp"
#include "table.hpp"

namespace {

using peaks::Signature;

std::vector<std::uint8_t> blob(const std::string &name) {
    std::ifstream b(std::string(NOLK_GOLDEN_DIR) + "/blobs/" + name, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(b), {});
}

// Every signature of the golden cases: the signature streams they expect, and the signatures of
// the PCM they pass (references added, queries matched) or expect (the voices).
std::vector<Signature> golden_signatures() {
    std::ifstream f(std::string(NOLK_GOLDEN_DIR) + "/cases.json");
    std::vector<Signature> out;
    const auto keep = [&](auto sig) {
        if (sig && !sig->peaks.empty()) out.push_back(*sig);
    };
    for (const auto &c : nlohmann::json::parse(f))
        for (const auto &op : c["ops"]) {
            const std::string fn = op["fn"];
            if (op["expect_status"] != 0) continue;
            if ((fn == "signature_wav" || fn == "signature_pcm") && op.contains("expect_output"))
                keep(reference::parse_signature_stream(blob(op["expect_output"])));
            if (fn == "voices_pcm" && op.contains("expect_output"))
                keep(peaks::signature_le(blob(op["expect_output"]), 1));
            if ((fn == "index_add" || fn == "match" || fn == "signature_pcm") && !op["input"].is_null()) {
                std::vector<std::uint8_t> in = blob(op["input"]);
                in.resize(std::min<std::size_t>(in.size(), op["len"]));
                keep(peaks::signature_le(in, op["channels"].get<std::uint16_t>()));
            }
        }
    return out;
}

// Frames [from, from + n) of a signature, moved to start at frame `at`.
Signature cut(const Signature &s, std::uint32_t from, std::uint32_t n, std::uint32_t at) {
    Signature q;
    for (const peaks::Peak &p : s.peaks)
        if (p.frame >= from && p.frame < from + n) q.peaks.push_back({p.frame - from + at, p.band});
    q.frame_count = at + n;
    return q;
}

TEST(GoldenSignatures, EveryPathEqualsLiteral) {
    const std::vector<Signature> sigs = golden_signatures();
    ASSERT_GE(sigs.size(), 6u);
    std::vector<table::Reference> refs;
    for (const Signature &s : sigs) refs.push_back(table::lay_out(s));
    const table::Index index = literal::build_index(sigs);
    std::size_t with_runner_up = 0;
    for (std::size_t i = 0; i < sigs.size(); ++i) {
        const Signature &s = sigs[i];
        const std::uint32_t n = std::max<std::uint32_t>(s.frame_count / 3, 1);
        for (const Signature &query : {s, cut(s, n, n, 7)}) {
            if (query.peaks.empty()) continue;
            SCOPED_TRACE("signature " + std::to_string(i) + ", " + std::to_string(query.peaks.size()) + " query peaks");
            const auto expect = literal::match_signature(query, index);
            for (const table::Match &m : expect) with_runner_up += m.runner_up != 0;
            for (table::Isa isa : {table::Isa::Scalar, table::Isa::Avx2, table::Isa::Avx512}) {
                if (!table::isa_supported(isa)) continue;
                for (table::Kernel k : {table::Kernel::Cheaper, table::Kernel::Bits, table::Kernel::Increment}) {
                    SCOPED_TRACE("isa " + std::to_string(static_cast<int>(isa)) + " kernel " + std::to_string(static_cast<int>(k)));
                    // The literal ranking keeps equal votes in id order, as the kernel does.
                    ASSERT_EQ(table::match_references(query, refs, isa, k, table::Evidence::Local), expect);
                }
            }
        }
    }
    EXPECT_GT(with_runner_up, 0u);  // the runner-up is exercised, not only its zero
}

}  // namespace
