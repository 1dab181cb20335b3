// Shared by the benchmark programs: keeps each run's time beside the console output, so that main() can
// print a measured path's cost as a ratio of its baseline once every benchmark has run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace qbench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs)
            if (!r.error_occurred)
                ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

    // The per-iteration real time of a benchmark, in the time unit it reports in; 0 when it did not run.
    double Time(const std::string &name) const
    {
        auto at = ns_.find(name);
        return at == ns_.end() ? 0 : at->second;
    }

    // Prints "<label> = <ratio> (target: at most <target>)" with ratio = time of `what` / time of `base`,
    // both per iteration; nothing where either did not run.
    void PrintRatio(const std::string &label, const std::string &what, const std::string &base, double target) const
    {
        Print(label, what, base, "at most", target);
    }

    // The same for a ratio that is to stay at or above the target.
    void PrintRatioAtLeast(const std::string &label, const std::string &what, const std::string &base,
                           double target) const
    {
        Print(label, what, base, "at least", target);
    }

    // The same without a target, for a comparison that only gives the measured path's cost a scale.
    void PrintRatio(const std::string &label, const std::string &what, const std::string &base) const
    {
        auto w = ns_.find(what), b = ns_.find(base);
        if (w != ns_.end() && b != ns_.end() && w->second > 0 && b->second > 0)
            printf("%s = %.2f\n", label.c_str(), w->second / b->second);
    }

private:
    void Print(const std::string &label, const std::string &what, const std::string &base, const char *bound,
               double target) const
    {
        auto w = ns_.find(what), b = ns_.find(base);
        if (w == ns_.end() || b == ns_.end() || w->second <= 0 || b->second <= 0)
            return;
        printf("%s = %.2f (target: %s %.3g)\n", label.c_str(), w->second / b->second, bound, target);
    }

    std::map<std::string, double> ns_;  // per-iteration real time by benchmark name
};

// Runs the benchmarks named on the command line through `reporter`.
inline void RunBenchmarks(int *argc, char **argv, RatioReporter &reporter)
{
    benchmark::Initialize(argc, argv);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}

}  // namespace qbench
