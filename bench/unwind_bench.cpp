// Unwinding a stack of optimised code: a thread stands 30 frames deep in a chain built with -O2
// -fomit-frame-pointer, and the whole stack (the chain, the thread's start and the C library's
// frames below it) is walked from the leaf again and again:
//   - ours: the frame cursor with its standard readers (the call-frame tables first) over a task
//     read through a block cache, as the crash-time writer walks a stack; a fresh cache each walk;
//   - ours_uncached: the same over the plain task, every read a system call and every table window
//     checked page by page each time it is mapped;
//   - libunwind: unw_init_local and unw_step to the end, the peer.
// items_per_second is frames per second; the counter "frames" is the depth each walk reached.
#include <benchmark/benchmark.h>
#include <pthread.h>

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include "crashcore/frame_cursor.h"
#include "crashcore/image_list.h"
#include "crashcore/thread_state.h"

extern "C" {
typedef void (*unwind_chain_leaf_t)(void* context);
int unwind_chain_run(int depth, unwind_chain_leaf_t leaf, void* context);
}

namespace {

constexpr int kDepth = 30;
constexpr int kMaxFrames = 512;

struct Run {
    benchmark::State* state;
    void (*body)(Run*);
    uint64_t frames = 0;  // frames of the last walk
};

// Runs run->body in a new thread, at the bottom of the chain.
void inChain(Run* run) {
    pthread_t thread;
    auto entry = [](void* arg) -> void* {
        unwind_chain_run(kDepth, [](void* r) { static_cast<Run*>(r)->body(static_cast<Run*>(r)); }, arg);
        return nullptr;
    };
    if (pthread_create(&thread, nullptr, entry, run) != 0) {
        run->state->SkipWithError("pthread_create failed");
        return;
    }
    pthread_join(thread, nullptr);
}

struct Walk {
    Run* run;
    rccrash_task_t task;
    rccrash_task* cached;  // null: walk `task` as it is
    rccrash_task_block_cache_t* cache;
};

rccrash_error_t walkOurs(rccrash_async_thread_state_t* ts, void* context) {
    auto* w = static_cast<Walk*>(context);
    benchmark::State& state = *w->run->state;
    rccrash_async_image_list_t* images = rccrash_shared_image_list();
    uint64_t frames = 0;
    for (auto _ : state) {
        if (w->cached) rccrash_task_self_cached_init(w->cached, w->cache);
        rccrash_frame_cursor_t cursor;
        rccrash_frame_cursor_init(&cursor, w->task, ts, images);
        frames = 0;
        while (frames < kMaxFrames && rccrash_frame_cursor_next(&cursor) == RCCRASH_FRAME_OK) ++frames;
        rccrash_frame_cursor_free(&cursor);
        benchmark::DoNotOptimize(frames);
    }
    w->run->frames = frames;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
    return RCCRASH_ERROR_NONE;
}

void BM_Ours(benchmark::State& state, bool cached) {
    rccrash_shared_image_list();  // the image list is made before any walk, as capture does
    static rccrash_task task;
    static rccrash_task_block_cache_t cache;
    Run run{&state, nullptr};
    static Walk walk;
    walk = {&run, cached ? &task : rccrash_task_self(), cached ? &task : nullptr, &cache};
    run.body = [](Run*) { rccrash_with_current_thread_state(walkOurs, &walk); };
    inChain(&run);
    state.counters["frames"] = static_cast<double>(run.frames);
}

void BM_Libunwind(benchmark::State& state) {
    Run run{&state, nullptr};
    run.body = [](Run* r) {
        benchmark::State& st = *r->state;
        unw_context_t context;
        unw_getcontext(&context);
        uint64_t frames = 0;
        for (auto _ : st) {
            unw_cursor_t cursor;
            unw_init_local(&cursor, &context);
            frames = 1;  // the frame the context was taken in, as the cursor's first frame
            while (frames < kMaxFrames && unw_step(&cursor) > 0) ++frames;
            benchmark::DoNotOptimize(frames);
        }
        r->frames = frames;
        st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * frames));
    };
    inChain(&run);
    state.counters["frames"] = static_cast<double>(run.frames);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Ours, ours, true);
BENCHMARK_CAPTURE(BM_Ours, ours_uncached, false);
BENCHMARK(BM_Libunwind)->Name("BM_Libunwind");
BENCHMARK_MAIN();
