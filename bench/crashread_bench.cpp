// Reading a crash report at launch: a report of 20 threads of 30 frames and 300 images decoded
// into the model (RCCrashReport::initWithData), beside the protocol-buffer unpack alone (the peer:
// what protobuf-c costs before any conversion).
#include <benchmark/benchmark.h>

#include "crashcore/crash_report.h"
#include "crashcore/rccrash.pb-c.h"
#include "tests/crashcore/pb_writer.h"

namespace {

const std::string& reportBytes() {
    static const std::string bytes = crashtest::withHeader(crashtest::makeReportBody(20, 30, 300));
    return bytes;
}

void BM_DecodeReportIntoModel(benchmark::State& state) {
    const std::string& bytes = reportBytes();
    for (auto _ : state) {
        platform::Error error;
        auto report = RCCrashReport::initWithData(bytes, &error);
        if (!report) state.SkipWithError(error.text.c_str());
        benchmark::DoNotOptimize(report);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    state.counters["report_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_DecodeReportIntoModel);

void BM_ProtobufCUnpackOnly(benchmark::State& state) {
    const std::string& bytes = reportBytes();
    for (auto _ : state) {
        auto* message = rccrash__crash_report__unpack(nullptr, bytes.size() - 8,
                                                      reinterpret_cast<const uint8_t*>(bytes.data()) + 8);
        if (!message) state.SkipWithError("unpack failed");
        benchmark::DoNotOptimize(message);
        rccrash__crash_report__free_unpacked(message, nullptr);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ProtobufCUnpackOnly);

}  // namespace

BENCHMARK_MAIN();
