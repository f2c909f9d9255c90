// The engine's verdict (nolk_audio_confidence, nolk_audio_accepted, nolk_audio_identified_at, as the tool
// reaches them) against the table that every implementation of it is tested against.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "verdict.hpp"

namespace {

std::vector<std::vector<std::string>> rows() {
    std::ifstream f(NOLK_VERDICT_TABLE);
    EXPECT_TRUE(f.good()) << NOLK_VERDICT_TABLE;
    std::vector<std::vector<std::string>> out;
    for (std::string line; std::getline(f, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> cells;
        std::stringstream s(line);
        for (std::string c; std::getline(s, c, '\t');) cells.push_back(c);
        out.push_back(cells);
    }
    return out;
}

// A record of the table: votes, and the local runner-up when written v/M.
struct TableRecord {
    std::uint32_t votes;
    std::optional<std::uint32_t> runner_up;
};

std::vector<TableRecord> table_records(const std::string &cell) {
    std::vector<TableRecord> out;
    if (cell == "-") return out;
    std::stringstream s(cell);
    for (std::string v; std::getline(s, v, ',');) {
        const std::size_t slash = v.find('/');
        out.push_back({static_cast<std::uint32_t>(std::stoul(v.substr(0, slash))),
                       slash == std::string::npos ? std::nullopt : std::optional(static_cast<std::uint32_t>(std::stoul(v.substr(slash + 1))))});
    }
    return out;
}

std::vector<std::uint32_t> numbers(const std::string &cell) {
    std::vector<std::uint32_t> out;
    if (cell == "-") return out;
    std::stringstream s(cell);
    for (std::string v; std::getline(s, v, ',');) out.push_back(static_cast<std::uint32_t>(std::stoul(v)));
    return out;
}

TEST(Verdict, ConstantsAndCasesAgreeWithTheTable) {
    int cases = 0, constants = 0;
    for (const auto &row : rows()) {
        ASSERT_GE(row.size(), 2u);
        if (row[0] == "chance_fraction") {
            EXPECT_EQ(std::stod(row[1]), cli::kChanceFraction);
            ++constants;
        } else if (row[0] == "identified_at") {
            EXPECT_EQ(std::stod(row[1]), cli::kIdentifiedAt);
            ++constants;
        } else if (row[0] == "minimum_votes") {
            EXPECT_EQ(std::stoul(row[1]), cli::kMinimumVotes);
            ++constants;
        } else if (row[0] == "local_at") {
            EXPECT_EQ(std::stod(row[1]), NOLK_AUDIO_LOCAL_AT);
            EXPECT_EQ(nolk_audio_local_at(1), NOLK_AUDIO_LOCAL_AT);
            ++constants;
        } else {
            ASSERT_GE(row.size(), 5u) << row[0];
            const std::string what = row[0] + " peaks, votes " + row[1] + (row.size() > 5 ? ": " + row[5] : "");
            // Frames and total votes do not enter the verdict; they are set to show it.
            // Records with a runner-up are an identify stream's, judged by the engine's whole rule;
            // the others a plain match stream's, as the tool reads them.
            cli::MatchResult r{1000, static_cast<std::uint32_t>(std::stoul(row[0])), {}};
            const std::vector<TableRecord> records = table_records(row[1]);
            std::uint32_t id = 0;
            for (const TableRecord &t : records) r.matches.push_back({id++, -7, t.votes, 50 * t.votes + 1000});
            std::vector<std::uint32_t> accepted;
            for (std::uint32_t i = 0; i < r.matches.size(); ++i)
                if (records[i].runner_up ? nolk_audio_accepted_local(r.query_peaks, records[i].votes, *records[i].runner_up, 1) != 0
                                         : cli::accepted(r, r.matches[i]))
                    accepted.push_back(i);
            EXPECT_NEAR(cli::confidence(r), std::stod(row[2]), 1e-9) << what;
            EXPECT_EQ(!accepted.empty() && accepted[0] == 0, row[3] == "yes") << what;
            if (records.empty() || !records[0].runner_up) {
                EXPECT_EQ(cli::identified(r), row[3] == "yes") << what;
            }
            EXPECT_EQ(accepted, numbers(row[4])) << what;
            ++cases;
        }
    }
    EXPECT_EQ(constants, 4);
    EXPECT_GT(cases, 0);
}

// Tries at several speeds raise the threshold by log10 of their number, so that foreign audio's
// chance over all of them stays that of one try.
TEST(Verdict, MoreTriesNeedMoreConfidence) {
    EXPECT_EQ(cli::identified_at(1), cli::kIdentifiedAt);
    EXPECT_NEAR(cli::identified_at(5), cli::kIdentifiedAt + 0.69897000433601886, 1e-12);
    struct Case {
        std::uint32_t peaks, votes;
        std::size_t tries;
        bool accepted;
    } const cases[] = {
        {100, 60, 1, true},    // confidence 4.37, at least 4
        {100, 60, 2, true},    // at least 4.30
        {100, 60, 3, false},   // below 4.48
        {100, 62, 5, true},    // 5.13, at least 4.70
        {9, 9, 100, false},    // too few votes, whatever the tries
        {100, 100, 1000, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(cli::accepted(c.peaks, c.votes, c.tries), c.accepted) << c.peaks << " peaks, " << c.votes << " votes, " << c.tries << " tries";
}

// The local threshold rises with the tries as a normal deviate's does at a tail divided by their
// number: sqrt(4^2 + 2 ln T).
TEST(Verdict, MoreTriesNeedMoreLocalMargin) {
    EXPECT_EQ(nolk_audio_local_at(0), NOLK_AUDIO_LOCAL_AT);
    EXPECT_NEAR(nolk_audio_local_at(3), 4.265820504584812, 1e-12);
    EXPECT_EQ(nolk_audio_local_score(10, 0), 10.0);
    EXPECT_LT(nolk_audio_local_score(0, UINT32_MAX), 0.0);
    struct Case {
        std::uint32_t votes, runner_up;
        std::size_t tries;
        bool accepted;
    } const cases[] = {
        {31, 15, 1, true},    // local 4.0, confidence 0 (600 peaks)
        {31, 15, 3, false},   // below 4.27
        {33, 15, 3, true},    // 4.5
        {9, 0, 1, false},     // too few votes, whatever the margin
        {40, 15, 1000, true}, // 6.25, at least 5.39
    };
    for (const Case &c : cases)
        EXPECT_EQ(nolk_audio_accepted_local(600, c.votes, c.runner_up, c.tries) != 0, c.accepted)
            << c.votes << " votes, runner-up " << c.runner_up << ", " << c.tries << " tries";
}

}  // namespace
