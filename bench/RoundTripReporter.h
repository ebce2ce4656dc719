#pragma once
// The round-trip benchmarks' reporter: the console output, and each benchmark's real time per
// iteration kept for the ratio the program prints at the end.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class RoundTripReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.iterations > 0) nsPerRoundTrip[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> nsPerRoundTrip;
};
