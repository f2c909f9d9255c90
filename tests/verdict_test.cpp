// The tool's verdict against the table that every implementation of it is tested against.
#include <gtest/gtest.h>

#include <fstream>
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

TEST(Verdict, ConstantsAndCasesAgreeWithTheTable) {
    int cases = 0;
    for (const auto &row : rows()) {
        ASSERT_GE(row.size(), 2u);
        if (row[0] == "identified_at") {
            EXPECT_EQ(std::stod(row[1]), cli::kIdentifiedAt);
        } else if (row[0] == "minimum_votes") {
            EXPECT_EQ(std::stoul(row[1]), cli::kMinimumVotes);
        } else {
            ASSERT_EQ(row.size(), 3u) << row[0];
            cli::MatchResult r{100, 100, {}};
            if (row[0] != "-") {
                std::stringstream votes(row[0]);
                std::uint32_t id = 0;
                for (std::string v; std::getline(votes, v, ',');) {
                    const auto n = static_cast<std::uint32_t>(std::stoul(v));
                    r.matches.push_back({id++, 0, n, n});
                }
            }
            EXPECT_NEAR(cli::confidence(r), std::stod(row[1]), 1e-12) << row[0];
            EXPECT_EQ(cli::identified(r), row[2] == "yes") << row[0];
            ++cases;
        }
    }
    EXPECT_GT(cases, 0);
}

}  // namespace
