// Tests that compare the FFT paths run once per path (instantiate a fixture derived from
// EveryFftPath with kEveryFftPath). A path the processor or the operating system cannot run is
// skipped, saying which.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "fft.hpp"

namespace fft {
inline void PrintTo(Isa isa, std::ostream *os) { *os << isa_name(isa); }
}  // namespace fft

class EveryFftPath : public testing::TestWithParam<fft::Isa> {
protected:
    void SetUp() override {
        if (!fft::isa_supported(GetParam()))
            GTEST_SKIP() << "the " << fft::isa_name(GetParam())
                         << " path is not available: this processor or operating system lacks it";
    }
    fft::Isa isa() const { return GetParam(); }
};

inline const auto kEveryFftPath = testing::Values(fft::Isa::Scalar, fft::Isa::Avx2, fft::Isa::Avx512);

inline std::string fft_path_name(const testing::TestParamInfo<fft::Isa> &info) { return fft::isa_name(info.param); }
