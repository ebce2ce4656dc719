// Loading a bird file with a 4 MiB body (read, inflate, scan) against bare zlib uncompress of the same
// body into a buffer of known size, measured in the same run. Target: at most 1.3 times as long.

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <unistd.h>
#include <zlib.h>

#include <map>
#include <string>
#include <vector>

#include "updater/BirdFile.h"
#include "updater/BirdLayout.h"

namespace {

struct Fixture {
    std::vector<uint8_t> body;
    std::vector<uint8_t> file;
    std::string path;

    Fixture() {
        // Firmware-like images: code-like bytes with repeats, then erased-flash padding.
        uint32_t state = 12345;
        auto image = [&](size_t size, size_t used) {
            std::vector<uint8_t> bytes(size, 0xFF);
            for (size_t i = 0; i < used; ++i) {
                state = state * 1103515245u + 12345u;
                bytes[i] = static_cast<uint8_t>((state >> 16) % 48 + (i % 64 < 8 ? 0 : 0x20));
            }
            return bytes;
        };
        BirdBuilder builder;
        builder.Loader(0x10000000, image(64 << 10, 40 << 10))
            .Firmware(0x00000000, image(2 << 20, 900 << 10))
            .Firmware(0x00200000, image(2 << 20, 300 << 10) /* second bank */)
            .SerialOffsets(0x120, 0x128)
            .Info(1200, "2.16.0", 0xDEADDEAD, "HX-400");
        body = builder.Body();
        file = BirdBuilder::Wrap(body);
        path = "/tmp/birdfile_bench." + std::to_string(getpid()) + ".bird";
        FILE* f = fopen(path.c_str(), "wb");
        fwrite(file.data(), 1, file.size(), f);
        fclose(f);
    }
    ~Fixture() { unlink(path.c_str()); }
};

Fixture& TheFixture() {
    static Fixture fixture;
    return fixture;
}

void BM_BareZlib(benchmark::State& state) {
    Fixture& f = TheFixture();
    std::vector<uint8_t> out(f.body.size());
    for (auto _ : state) {
        uLongf size = out.size();
        if (uncompress(out.data(), &size, f.file.data() + kBirdHeaderSize, f.file.size() - kBirdHeaderSize) !=
            Z_OK) {
            state.SkipWithError("uncompress failed");
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.body.size()));
}

void BM_LoadBirdFile(benchmark::State& state) {
    Fixture& f = TheFixture();
    for (auto _ : state) {
        BirdFile bird(f.path.c_str());
        if (bird.BlockCount() != 5) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(bird.Blocks().data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.body.size()));
}

BENCHMARK(BM_BareZlib)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_LoadBirdFile)->Unit(benchmark::kMillisecond)->MinTime(1.0);

/// Keeps each benchmark's CPU and real time per iteration, to report the ratios after the run. The
/// target is judged on CPU time: on a shared machine the real time also counts other processes.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                double n = static_cast<double>(run.iterations);
                cpu[run.benchmark_name()] = run.cpu_accumulated_time / n;
                real[run.benchmark_name()] = run.real_accumulated_time / n;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> cpu;
    std::map<std::string, double> real;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    Fixture& f = TheFixture();
    const std::string bare = "BM_BareZlib/min_time:1.000";
    const std::string load = "BM_LoadBirdFile/min_time:1.000";
    if (reporter.cpu.count(bare) == 0 || reporter.cpu.count(load) == 0 || reporter.cpu[bare] <= 0) return 0;
    double ratio = reporter.cpu[load] / reporter.cpu[bare];
    printf(
        "bird file load (body %zu bytes, file %zu bytes) / bare zlib: %.3f CPU time, %.3f real time "
        "(target <= 1.3 CPU)%s\n",
        f.body.size(), f.file.size(), ratio, reporter.real[load] / reporter.real[bare],
        ratio <= 1.3 ? "" : "  OVER TARGET");
    benchmark::Shutdown();
    return 0;
}
