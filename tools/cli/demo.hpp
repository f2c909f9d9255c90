#pragma once

namespace cli {
// The demo: a synthetic catalogue, excerpts at known offsets with noise, identified and checked.
// Returns whether every query came out as expected.
bool run_demo(bool json);
}  // namespace cli
