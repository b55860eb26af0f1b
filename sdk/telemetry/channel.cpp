/*
 * Feeds telemetry items through a serial queue into batches of JSON lines and hands each full or
 * timed-out batch to the persistence. An item passes from enqueueTelemetryItem to accept, which
 * checks for room, wraps it in an envelope, appends its text to the process-wide buffer, and then
 * either persists the batch or starts the timer. The line count, the blocked flag and the timer
 * state belong to the queue, so the steps that change them must run there.
 */
#include "sdk/telemetry/channel.h"

#include "platform/runloop/clock.h"
#include "platform/runloop/main_loop.h"
#include "platform/runloop/notification_center.h"
#include "sdk/core/helper.h"
#include "sdk/core/logger.h"

namespace sdk {

std::shared_ptr<RVZChannel> RVZChannel::create(std::shared_ptr<RVZTelemetryContext> context,
                                               std::shared_ptr<RVZPersistence> persistence) {
    // The constructor is private, so std::make_shared can't reach it. The object must be owned by
    // a shared_ptr before enqueueTelemetryItem or flush calls shared_from_this.
    return std::shared_ptr<RVZChannel>(new RVZChannel(std::move(context), std::move(persistence)));
}

RVZChannel::RVZChannel(std::shared_ptr<RVZTelemetryContext> context, std::shared_ptr<RVZPersistence> persistence)
    : context_(std::move(context)),
      persistence_(std::move(persistence)),
      queue_(platform::DispatchQueue::serial("net.redodoviz.telemetry.channel")) {
    // The buffer is shared by the process, so creating a channel discards lines still pending from
    // an earlier one.
    RVZPendingTelemetryBuffer::reset();
    if (rvz_isDebuggerAttached()) {
        maxBatchSize_ = 5;
        batchInterval_ = 3;
    }
}

RVZChannel::~RVZChannel() = default;

std::size_t RVZChannel::maxBatchSize() const {
    // A raw 0 would make the count test in accept true for every item, ending each batch at once.
    return maxBatchSize_ == 0 ? 50 : maxBatchSize_;
}

void RVZChannel::setMaxBatchSize(std::size_t n) {
    queue_->sync([&] { maxBatchSize_ = n; });
}

double RVZChannel::batchInterval() const {
    return batchInterval_;
}

void RVZChannel::setBatchInterval(double seconds) {
    queue_->sync([&] { batchInterval_ = seconds; });
}

void RVZChannel::enqueueTelemetryItem(std::shared_ptr<RVZTelemetryData> item) {
    if (!item) {
        RVZ_LOG_WARNING("WARNING: TelemetryItem was nil.");
        return;
    }
    std::shared_ptr<RVZChannel> self = shared_from_this();
    // The captured self keeps the channel alive until the item has been handled.
    queue_->async([self, item = std::move(item)] { self->accept(item); });
}

void RVZChannel::accept(const std::shared_ptr<RVZTelemetryData>& item) {
    if (isQueueBusy()) {
        RVZ_LOG_INFO("INFO: The channel is saturated. %s was dropped.", item->debugDescription().c_str());
        // Only a timer firing with nothing pending lifts the block, so a dropped item makes sure
        // one is running.
        if (!timerIsRunning()) startTimer();
        return;
    }
    appendDictionaryToJsonStream(dictionaryForTelemetryData(item));
    if (dataItemCount_ >= maxBatchSize()) {
        persistDataItemQueue();
    } else if (dataItemCount_ == 1 && !timerIsRunning()) {
        startTimer();
    }
}

bool RVZChannel::isQueueBusy() {
    // Once blocked, free space is not asked for again until timerFired clears the flag, which also
    // keeps the notification to one per block.
    if (!channelBlocked_ && persistence_ && !persistence_->isFreeSpaceAvailable()) {
        channelBlocked_ = true;
        sendBlockingChannelNotification();
    }
    return channelBlocked_;
}

RVZJson RVZChannel::dictionaryForTelemetryData(const std::shared_ptr<RVZTelemetryData>& item) const {
    return envelopeForTelemetryData(item).serializeToDictionary();
}

RVZEnvelope RVZChannel::envelopeForTelemetryData(const std::shared_ptr<RVZTelemetryData>& item) const {
    item->setVersion(2);
    auto data = std::make_shared<RVZData>();
    data->setBaseData(item);
    data->setBaseType(item->dataTypeName());
    RVZEnvelope envelope;
    // The time is taken when the envelope is built, so waiting in the queue makes it later than
    // the enqueue call.
    envelope.time = rvz_formatUtcTimestamp(platform::wallTimeSeconds());
    envelope.iKey = context_ ? context_->appIdentifier() : std::nullopt;
    envelope.tags = context_ ? context_->contextDictionary() : RVZJson::object();
    envelope.data = data;
    envelope.name = item->envelopeTypeName();
    return envelope;
}

std::string RVZChannel::serializeDictionaryToJSONString(const RVZJson& dictionary) {
    try {
        return dictionary.dump();
    } catch (const RVZJson::exception& e) {
        RVZ_LOG_ERROR("ERROR: JSONSerialization error: %s", e.what());
        return "{}";
    }
}

void RVZChannel::appendDictionaryToJsonStream(const std::optional<RVZJson>& dictionary) {
    if (!dictionary) return;
    // Only a line the buffer accepted counts towards the batch.
    if (RVZPendingTelemetryBuffer::appendLine(serializeDictionaryToJSONString(*dictionary))) ++dataItemCount_;
}

void RVZChannel::persistDataItemQueue() {
    invalidateTimer();
    std::string text = RVZPendingTelemetryBuffer::snapshot();
    if (text.empty()) return;
    // Without a persistence the batch is simply discarded by the reset below.
    if (persistence_) persistence_->persistBundle(text);
    resetQueue();
}

void RVZChannel::resetQueue() {
    RVZPendingTelemetryBuffer::reset();
    dataItemCount_ = 0;
}

void RVZChannel::startTimer() {
    invalidateTimer();
    timerRunning_ = true;
    const std::uint64_t generation = ++timerGeneration_;
    // A weak pointer lets the channel be destroyed while a timer is outstanding; the late callback
    // then does nothing.
    std::weak_ptr<RVZChannel> weak = weak_from_this();
    queue_->after(batchInterval_, [weak, generation] {
        if (auto self = weak.lock()) self->timerFired(generation);
    });
}

void RVZChannel::timerFired(std::uint64_t generation) {
    if (!timerRunning_ || generation != timerGeneration_) return;  // cancelled or replaced
    // A blocked channel with lines pending persists them and stays blocked. The next dropped item
    // starts another timer, and that one finds the count at 0 and unblocks.
    if (dataItemCount_ != 0)
        persistDataItemQueue();
    else
        channelBlocked_ = false;
    invalidateTimer();
}

void RVZChannel::invalidateTimer() {
    if (!timerRunning_) return;
    timerRunning_ = false;
    // The scheduled callback can't be withdrawn, so the new generation makes it return early when
    // it arrives.
    ++timerGeneration_;
}

bool RVZChannel::timerIsRunning() const {
    return timerRunning_;
}

void RVZChannel::sendBlockingChannelNotification() {
    platform::MainLoop::main().post(
        [] { platform::NotificationCenter::defaultCenter().post(kRVZChannelBlockedNotification); });
}

void RVZChannel::flush(bool wait) {
    std::shared_ptr<RVZChannel> self = shared_from_this();
    auto work = [self] {
        // Skipping an empty batch also leaves alone a timer that is waiting to unblock the
        // channel.
        if (self->dataItemCount_ != 0) self->persistDataItemQueue();
    };
    if (!wait) {
        queue_->async(work);
        return;
    }
    queue_->sync(work);
    if (persistence_) persistence_->drain();
}

std::size_t RVZChannel::dataItemCount() {
    std::size_t n = 0;
    queue_->sync([&] { n = dataItemCount_; });
    return n;
}

bool RVZChannel::channelBlocked() {
    bool b = false;
    queue_->sync([&] { b = channelBlocked_; });
    return b;
}

bool RVZChannel::timerRunning() {
    bool b = false;
    queue_->sync([&] { b = timerRunning_; });
    return b;
}

}  // namespace sdk
