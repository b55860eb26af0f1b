/*
 * Starts threads that run crashtest_thread_main and holds them at a chosen parking place until
 * released. Each start() hands its thread a ParkSpec and polls the spec's parked flag; stop() sets
 * go, wakes sleepers through the shared condition variable and pipe, then joins. The destructor
 * runs stop() before it closes or destroys those shared objects.
 */
#pragma once
// A set of threads parked inside the frame-pointer helper chain (fp_chain.h), for live reports.
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "fp_chain.h"

namespace crashtest {

class ParkedThreads {
  public:
    ParkedThreads() {
        pthread_mutex_init(&mutex_, nullptr);
        pthread_cond_init(&cond_, nullptr);
        if (pipe(pipe_) != 0) pipe_[0] = pipe_[1] = -1;
    }
    ~ParkedThreads() {
        stop();
        if (pipe_[0] >= 0) close(pipe_[0]);
        if (pipe_[1] >= 0) close(pipe_[1]);
        pthread_cond_destroy(&cond_);
        pthread_mutex_destroy(&mutex_);
    }

    // Starts one thread and waits (up to 30 s) until it has reached its parking place.
    ParkSpec* start(Park how, int extraDepth = 0, void (*callback)(ParkSpec*) = nullptr) {
        auto spec = std::make_unique<ParkSpec>();
        spec->callback = callback;
        spec->how = how;
        spec->extraDepth = extraDepth;
        spec->pipeRead = pipe_[0];
        spec->mutex = &mutex_;
        spec->cond = &cond_;
        pthread_t thread;
        if (pthread_create(&thread, nullptr, crashtest_thread_main, spec.get()) != 0) return nullptr;
        threads_.push_back(thread);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!spec->parked.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        specs_.push_back(std::move(spec));
        return specs_.back().get();
    }

    void stop() {
        // go is set before any wake-up, so a woken thread can see it.
        for (auto& spec : specs_) spec->go.store(true);
        pthread_mutex_lock(&mutex_);
        pthread_cond_broadcast(&cond_);
        pthread_mutex_unlock(&mutex_);
        // One byte per reader: each Read thread takes one and leaves.
        for (auto& spec : specs_) {
            if (spec->how == Park::Read && pipe_[1] >= 0) {
                char c = 'x';
                (void)!write(pipe_[1], &c, 1);
            }
        }
        // Threads hold raw pointers to their specs, so all must be joined before specs_ is
        // cleared. With both vectors empty, a second stop() joins nothing.
        for (pthread_t t : threads_) pthread_join(t, nullptr);
        threads_.clear();
        specs_.clear();
    }

    const std::vector<std::unique_ptr<ParkSpec>>& specs() const { return specs_; }

  private:
    pthread_mutex_t mutex_;
    pthread_cond_t cond_;
    int pipe_[2] = {-1, -1};
    std::vector<pthread_t> threads_;
    // Held by pointer so that a spec's address survives vector growth while its thread uses it.
    std::vector<std::unique_ptr<ParkSpec>> specs_;
};

}  // namespace crashtest
