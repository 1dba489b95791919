#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace zr::bench {

// A figure to print from a benchmark's counter: "<benchmark>_<counter>: value unit".
struct Figure {
    std::string benchmark; // the registered name
    std::string counter; // a user counter of that benchmark
    std::string unit;
};

// A target ratio: numerator / denominator of the same counter of two benchmarks, printed
// as "<name>_ratio: value".
struct Ratio {
    std::string name;
    std::string numerator;
    std::string denominator;
    std::string counter;
};

// Runs the registered benchmarks (median of the repetitions when there are several, the
// repetitions of all benchmarks interleaved in random order) and prints one line per figure
// and per ratio. Configures the allocator as the application does; call it before any
// thread starts.
int runBenchmarks(int argc, char** argv, const std::vector<Figure>& figures, const std::vector<Ratio>& ratios);

} // namespace zr::bench
