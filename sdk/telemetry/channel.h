#pragma once
// RVZChannel: turns each telemetry item into one JSON line (an envelope with the context's iKey and
// tags) and collects the lines of a batch in the process-wide RVZPendingTelemetryBuffer. A batch
// goes to the persistence as one file when it holds maxBatchSize lines (50; 5 under a debugger) or
// when the batch timer fires batchInterval after the batch's first line (15 s; 3 s under a
// debugger), whichever comes first. While the persistence holds too many files the channel is
// blocked: new items are dropped and "RVZChannelBlockedNotification" is posted once per block,
// which starts the sender. It unblocks when the timer fires with nothing pending.
//
// All work runs on the channel's serial queue.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/dispatch_queue.h"
#include "sdk/telemetry/contracts.h"
#include "sdk/telemetry/pending_buffer.h"
#include "sdk/telemetry/persistence.h"
#include "sdk/telemetry/telemetry_context.h"

namespace sdk {

inline constexpr const char* kRVZChannelBlockedNotification = "RVZChannelBlockedNotification";

class RVZChannel : public std::enable_shared_from_this<RVZChannel> {
  public:
    // Empties the pending buffer.
    static std::shared_ptr<RVZChannel> create(std::shared_ptr<RVZTelemetryContext> context,
                                              std::shared_ptr<RVZPersistence> persistence);
    ~RVZChannel();

    const std::shared_ptr<RVZTelemetryContext>& telemetryContext() const { return context_; }
    const std::shared_ptr<RVZPersistence>& persistence() const { return persistence_; }

    // 50 while the field is 0.
    std::size_t maxBatchSize() const;
    void setMaxBatchSize(std::size_t n);
    double batchInterval() const;
    void setBatchInterval(double seconds);

    // Returns at once; the item is handled on the channel queue. nullptr: a warning, nothing queued.
    void enqueueTelemetryItem(std::shared_ptr<RVZTelemetryData> item);

    // Channel queue: blocks (and posts the notification) when the persistence has no room.
    bool isQueueBusy();
    RVZJson dictionaryForTelemetryData(const std::shared_ptr<RVZTelemetryData>& item) const;
    RVZEnvelope envelopeForTelemetryData(const std::shared_ptr<RVZTelemetryData>& item) const;
    // Compact JSON; "{}" (and an error log) when the dictionary can't be written.
    static std::string serializeDictionaryToJSONString(const RVZJson& dictionary);
    void appendDictionaryToJsonStream(const std::optional<RVZJson>& dictionary);
    // Stops the timer; hands a non-empty pending text to the persistence and resets it.
    void persistDataItemQueue();
    void resetQueue();
    void startTimer();
    void invalidateTimer();
    bool timerIsRunning() const;
    void sendBlockingChannelNotification();

    // Hands what is pending to the persistence now (when the application goes to the background or
    // ends): asynchronously, or, with `wait`, returning once the batch file is on disk.
    void flush(bool wait);

    // Observed state (read on the channel queue, so it sees every item queued before the call).
    std::size_t dataItemCount();
    bool channelBlocked();
    bool timerRunning();
    // Waits until the items queued so far have been handled.
    void drain() { queue_->drain(); }

  private:
    RVZChannel(std::shared_ptr<RVZTelemetryContext> context, std::shared_ptr<RVZPersistence> persistence);
    void accept(const std::shared_ptr<RVZTelemetryData>& item);
    void timerFired(std::uint64_t generation);

    std::shared_ptr<RVZTelemetryContext> context_;
    std::shared_ptr<RVZPersistence> persistence_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    std::size_t maxBatchSize_ = 50;
    double batchInterval_ = 15;
    // Changed only on the channel queue.
    std::size_t dataItemCount_ = 0;
    bool channelBlocked_ = false;
    bool timerRunning_ = false;
    std::uint64_t timerGeneration_ = 0;
};

}  // namespace sdk
