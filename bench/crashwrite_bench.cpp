// Writing a crash report: a live report of this process, 10 to 1000 threads stopped inside
// frame-pointer code about 30 frames deep and an image list of 300 entries, by the crash-time
// writer, into a file with the report's output limit. Each iteration stops and releases the
// threads, walks the stacks it writes and (with symbols) names their frames. From a few hundred
// threads on the report reaches its limit: the counters say how many threads and images it kept.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "crashcore/image_list.h"
#include "crashcore/writer.h"
#include "tests/crashcore/parked_threads.h"

namespace {

rccrash_async_image_list_t* imagesOf300() {
    static rccrash_async_image_list_t* list = [] {
        auto* l = new rccrash_async_image_list_t();
        rccrash_async_image_list_init(l, rccrash_task_self());
        // The process's own images, repeated until there are 300 entries.
        rccrash_async_image_list_t* shared = rccrash_shared_image_list();
        int count = 0;
        while (count < 300) {
            for (auto* image = rccrash_async_image_list_next(shared, nullptr); image && count < 300;
                 image = rccrash_async_image_list_next(shared, image), ++count)
                rccrash_async_image_list_append(l, rccrash_async_image_header_address(image),
                                                rccrash_async_image_name(image));
        }
        return l;
    }();
    return list;
}

struct Args {
    rccrash_log_writer_state_t* state;
    rccrash_async_file_t* file;
    const rccrash_log_signal_info_t* siginfo;
    rccrash_log_writer_stats_t* stats;
};

rccrash_error_t write(rccrash_async_thread_state_t* ts, void* context) {
    auto* a = static_cast<Args*>(context);
    return rccrash_log_writer_write(a->state, rccrash_async_current_thread(), imagesOf300(), a->file,
                                    a->siginfo, ts, a->stats);
}

// The parked threads, kept from one run to the next (the runs go from fewer threads to more).
crashtest::ParkedThreads& parked(int count) {
    static crashtest::ParkedThreads* threads = new crashtest::ParkedThreads();
    while (static_cast<int>(threads->specs().size()) < count) threads->start(crashtest::Park::Read, 24);
    return *threads;
}

void BM_WriteLiveReport(benchmark::State& state) {
    const int thread_count = static_cast<int>(state.range(0));
    if (static_cast<int>(parked(thread_count).specs().size()) != thread_count) {
        state.SkipWithError("the runs must go from fewer threads to more");
        return;
    }
    rccrash_threads_prepare();
    imagesOf300();  // read the images (and build their symbol indexes) before timing
    rccrash_log_writer_state_t writer;
    rccrash_log_writer_init(&writer, "org.dudir.bench", "1.0", nullptr, static_cast<uint32_t>(state.range(1)),
                            true);
    const rccrash_log_bsd_signal_info_t bsd = {5, 2, 0};
    const rccrash_log_signal_info_t siginfo = {&bsd, nullptr};
    const int fd = open("/dev/null", O_WRONLY);
    rccrash_log_writer_stats_t stats = {};
    uint64_t bytes = 0;
    for (auto _ : state) {
        rccrash_async_file_t file;
        rccrash_async_file_init(&file, fd, RCCRASH_REPORT_LIMIT_BYTES);
        Args args = {&writer, &file, &siginfo, &stats};
        if (rccrash_with_current_thread_state(write, &args) != RCCRASH_ERROR_NONE)
            state.SkipWithError("write failed");
        rccrash_async_file_flush(&file);
        bytes = file.total_bytes;
    }
    close(fd);
    rccrash_log_writer_free(&writer);
    state.counters["report_bytes"] = static_cast<double>(bytes);
    state.counters["threads"] = stats.threads_written;
    state.counters["threads_dropped"] = stats.threads_dropped;
    state.counters["images"] = stats.images_written;
}
// Arguments: parked threads (besides the process's own), symbolication strategy; in this order.
void threadCounts(benchmark::internal::Benchmark* b) {
    for (int threads : {10, 100, 500, 1000})
        for (int strategy : {RCCRASH_SYMBOLICATION_NONE, RCCRASH_SYMBOLICATION_SYMBOL_TABLE})
            b->Args({threads, strategy});
}
BENCHMARK(BM_WriteLiveReport)->ArgNames({"threads", "names"})->Apply(threadCounts)->Unit(benchmark::kMicrosecond);

// Reading every image of this process as capture does when it is enabled, symbol indexes
// included; the counters say what the indexes hold on the heap.
void BM_ReadImageList(benchmark::State& state) {
    uint64_t images = 0, symbols = 0, bytes = 0;
    for (auto _ : state) {
        rccrash_async_image_list_t list;
        rccrash_async_image_list_init(&list, rccrash_task_self());
        rccrash_image_list_sync(&list);
        state.PauseTiming();
        images = symbols = bytes = 0;
        rccrash_async_image_list_set_reading(&list, true);
        for (auto* i = rccrash_async_image_list_next(&list, nullptr); i;
             i = rccrash_async_image_list_next(&list, i)) {
            if (i->kind != RCCRASH_IMAGE_ELF) continue;
            ++images;
            symbols += i->elf.index_count;
            bytes += rccrash_async_elf_index_bytes(&i->elf);
        }
        rccrash_async_image_list_set_reading(&list, false);
        rccrash_async_image_list_free(&list);
        state.ResumeTiming();
    }
    state.counters["images"] = static_cast<double>(images);
    state.counters["indexed_symbols"] = static_cast<double>(symbols);
    state.counters["index_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ReadImageList)->Unit(benchmark::kMicrosecond);

// Naming one frame: the symbol lookup by address, inside functions of the C library (named from
// its dynamic symbols, read from the library's memory) and of this program (named from the file's
// symbol table).
void BM_NameFrame(benchmark::State& state) {
    const bool library = state.range(0) == 1;
    const std::vector<uint64_t> pcs =
        library
            ? std::vector<uint64_t>{reinterpret_cast<uint64_t>(&::write), reinterpret_cast<uint64_t>(&::read),
                                    reinterpret_cast<uint64_t>(&::qsort),
                                    reinterpret_cast<uint64_t>(&::fopen)}
            : std::vector<uint64_t>{reinterpret_cast<uint64_t>(&imagesOf300),
                                    reinterpret_cast<uint64_t>(&write), reinterpret_cast<uint64_t>(&parked),
                                    reinterpret_cast<uint64_t>(&threadCounts)};
    rccrash_task_prepare();  // as capture does when it is enabled
    rccrash_async_image_list_t* list = rccrash_shared_image_list();
    rccrash_async_image_list_set_reading(list, true);
    std::vector<rccrash_async_image_t*> images;
    for (uint64_t pc : pcs) images.push_back(rccrash_async_image_containing_address(list, pc));
    size_t named = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < pcs.size(); ++i) {
            if (!images[i]) continue;
            rccrash_async_image_find_symbol_by_pc(
                images[i], pcs[i] + 2,
                [](uint64_t, const char* name, void* n) { *static_cast<size_t*>(n) += name[0] != 0; },
                &named);
        }
    }
    rccrash_async_image_list_set_reading(list, false);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * pcs.size()));
    benchmark::DoNotOptimize(named);
}
BENCHMARK(BM_NameFrame)->ArgName("library")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
