// signature: each file's signature stream, and what it holds.
#pragma once

#include <string>
#include <vector>

namespace cli {

struct SignatureOptions {
    std::vector<std::string> files;
    std::string out;
    unsigned jobs = 0;
    bool json = false;
};
int cmd_signature(const SignatureOptions &o);

}  // namespace cli
