#pragma once
// What an I/O unit's input callback saw: the size of every buffer, when it came and the samples,
// fetched with render() inside the callback as the tuner does; and the audio session's
// notifications seen.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/audio/audio_session.h"
#include "platform/audio/io_unit.h"
#include "platform/runloop/notification_center.h"

namespace testsupport {

struct CapturedBuffers {
    platform::audio::IOUnit* unit = nullptr;
    // When set, only the newest `keepSamples` are kept once four times as many have arrived (a
    // long capture does not grow without end).
    std::size_t keepSamples = 0;
    std::mutex mutex;
    std::vector<std::uint32_t> sizes;
    std::vector<std::chrono::steady_clock::time_point> times;  // of each buffer, as it came
    std::vector<std::int16_t> samples;
    std::atomic<int> buffers{0};

    static std::int32_t callback(void* refCon, std::uint32_t frames) {
        auto* c = static_cast<CapturedBuffers*>(refCon);
        platform::audio::AudioBuffer b;
        if (c->unit->render(frames, &b) != platform::audio::kIOUnitNoErr) return -1;
        std::lock_guard<std::mutex> lock(c->mutex);
        c->sizes.push_back(b.byteSize);
        c->times.push_back(std::chrono::steady_clock::now());
        auto* s = static_cast<std::int16_t*>(b.data);
        c->samples.insert(c->samples.end(), s, s + b.byteSize / 2);
        if (c->keepSamples && c->samples.size() > c->keepSamples * 4)
            c->samples.erase(c->samples.begin(),
                             c->samples.end() - static_cast<std::ptrdiff_t>(c->keepSamples));
        c->buffers++;
        return 0;
    }
};

// Counts the audio session's route changes and interruptions delivered on the main loop.
struct ObservedSession {
    std::vector<platform::NotificationCenter::Token> tokens;
    int routes = 0, interruptions = 0;
    ObservedSession() {
        auto& c = platform::NotificationCenter::defaultCenter();
        tokens.push_back(c.addObserver(platform::audio::kRouteChangeNotification,
                                       [this](const platform::Notification&) { ++routes; }));
        tokens.push_back(c.addObserver(platform::audio::kInterruptionNotification,
                                       [this](const platform::Notification& n) {
                                           if (n.userInfo.count(platform::audio::kInterruptionTypeKey))
                                               ++interruptions;
                                       }));
    }
    ~ObservedSession() {
        for (auto t : tokens) platform::NotificationCenter::defaultCenter().removeObserver(t);
    }
    ObservedSession(const ObservedSession&) = delete;
    ObservedSession& operator=(const ObservedSession&) = delete;
};

}  // namespace testsupport
