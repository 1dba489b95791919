#include "support/BenchMain.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>

#include "Support/Allocator.h"

namespace zr::bench {

namespace {

// Keeps each benchmark's counters: the median aggregate when repetitions ran, else the run.
class CollectingReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median) {
                continue;
            }
            const std::string name = run.run_name.function_name;
            if (median || !medians_.contains(name)) {
                auto& counters = values_[name];
                for (const auto& [counter, value] : run.counters) {
                    counters[counter] = value.value;
                }
            }
            if (median) {
                medians_[name] = true;
            }
        }
    }

    std::optional<double> value(const std::string& benchmark, const std::string& counter) const
    {
        const auto found = values_.find(benchmark);
        if (found == values_.end() || !found->second.contains(counter)) {
            return std::nullopt;
        }
        return found->second.at(counter);
    }

private:
    std::map<std::string, std::map<std::string, double>> values_;
    std::map<std::string, bool> medians_;
};

} // namespace

int runBenchmarks(int argc, char** argv, const std::vector<Figure>& figures, const std::vector<Ratio>& ratios)
{
    // The application keeps large buffers in the heap (see Allocator.h); measure what it does.
    // ZR_BENCH_DEFAULT_MALLOC=1 measures with glibc's default thresholds instead.
    if (std::getenv("ZR_BENCH_DEFAULT_MALLOC") == nullptr) {
        configureAllocatorForLargeBuffers();
    }
    // Repetitions of ours and of the baseline are interleaved in random order, so that a
    // change in the machine's load during the run weighs on both sides of each ratio alike.
    std::vector<char*> arguments(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    arguments.insert(arguments.begin() + 1, interleave.data());
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    CollectingReporter reporter;
    // The console table goes to stderr; stdout carries only the figure lines.
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // A figure can be missing only when a filter left its benchmark out.
    int missing = 0;
    for (const auto& figure : figures) {
        if (const auto value = reporter.value(figure.benchmark, figure.counter)) {
            std::printf(
                "%s_%s: %.6g %s\n", figure.benchmark.c_str(), figure.counter.c_str(), *value, figure.unit.c_str());
        } else {
            ++missing;
        }
    }
    for (const auto& ratio : ratios) {
        const auto numerator = reporter.value(ratio.numerator, ratio.counter);
        const auto denominator = reporter.value(ratio.denominator, ratio.counter);
        if (numerator && denominator && *denominator > 0) {
            std::printf("%s_ratio: %.3f\n", ratio.name.c_str(), *numerator / *denominator);
        } else {
            ++missing;
        }
    }
    std::fflush(stdout);
    if (missing > 0) {
        std::fprintf(stderr, "%d figure(s) not measured in this run\n", missing);
    }
    return 0;
}

} // namespace zr::bench
