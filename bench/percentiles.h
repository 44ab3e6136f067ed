// The median and the 99th percentile of a benchmark's samples.
#pragma once

#include <algorithm>
#include <vector>

namespace bench {

struct Percentiles {
    double p50 = 0;
    double p99 = 0;
};

inline Percentiles Summarise(std::vector<double> samples) {
    if (samples.empty()) return {};
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

}  // namespace bench
