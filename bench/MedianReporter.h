// What each benchmark program prints at the end: ratios of figures measured
// in the same run. This reporter keeps every benchmark's figure by name
// while the console shows the runs; with repetitions, the median stands for
// the benchmark.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace zeph::bench {

class TMedianReporter : public benchmark::ConsoleReporter {
public:
    enum class Clock { Real, Cpu };

    explicit TMedianReporter(Clock clock = Clock::Real) : clock_(clock) {}

    // Each figure is kept under the run's full name ("BM_X/1024/iterations:100")
    // and under the name and arguments alone ("BM_X/1024"), without what the
    // run's settings add.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred || (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median"))
                continue;
            const double time = clock_ == Clock::Real ? r.GetAdjustedRealTime() : r.GetAdjustedCPUTime();
            const std::string shortName =
                r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
            for (const std::string& name : {r.run_name.str(), shortName}) {
                ns_[name] = time * nsPerUnit(r.time_unit);
                for (const auto& [counter, value] : r.counters)
                    counters_[name + "." + counter] = value.value;
            }
        }
    }

    // Nanoseconds per iteration; -1 when the benchmark did not run.
    double Ns(const std::string& name) const
    {
        const auto it = ns_.find(name);
        return it == ns_.end() ? -1.0 : it->second;
    }
    // a / b; -1 when either did not run or b took no time.
    double Ratio(const std::string& a, const std::string& b) const
    {
        const double x = Ns(a), y = Ns(b);
        return x < 0 || y <= 0 ? -1.0 : x / y;
    }
    // A counter the benchmark set, as "name.counter"; -1 when there is none.
    double Counter(const std::string& name) const
    {
        const auto it = counters_.find(name);
        return it == counters_.end() ? -1.0 : it->second;
    }

private:
    static double nsPerUnit(benchmark::TimeUnit unit)
    {
        switch (unit) {
        case benchmark::kSecond: return 1e9;
        case benchmark::kMillisecond: return 1e6;
        case benchmark::kMicrosecond: return 1e3;
        default: return 1;
        }
    }

    Clock clock_;
    std::map<std::string, double> ns_;
    std::map<std::string, double> counters_;
};

}  // namespace zeph::bench
