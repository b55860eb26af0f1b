/*
 * Turns application life-cycle notifications and tracking calls into telemetry items and hands
 * them to a channel. Launch, or a return after a long enough absence, puts new session values into
 * the context and then enqueues a state item; named events take a detour through a queue and are
 * checked against the disabled flag again before they reach the same channel. Persistence, context
 * and channel are built on first use, each from the ones before it, under one mutex. The time of
 * going to the background and the launched flag live in the user defaults, so session decisions
 * carry over from one run to the next.
 */
#include "sdk/telemetry/metrics_manager.h"

#include <cstdlib>

#include "platform/foundation/bundle.h"
#include "platform/runloop/clock.h"
#include "platform/runloop/main_loop.h"
#include "sdk/core/helper.h"
#include "sdk/core/logger.h"
#include "sdk/crash/crash_manager.h"

namespace sdk {

namespace {

constexpr const char* kDisabledMessage = "INFO: RVZMetricsManager is disabled, therefore this tracking call was ignored.";

// Adds the slash only when it is missing, so a path can be appended directly: "host/a" becomes
// "host/a/", while "host/a/" stays as it is.
std::string withSlash(std::string url) {
    if (url.empty() || url.back() != '/') url += '/';
    return url;
}

// The application's clock in seconds since 1970. A headless scripted run moves a virtual clock
// through its waits; session rules then follow that clock, anchored at the wall time it was first read.
double applicationNow() {
    auto& loop = platform::MainLoop::main();
    if (!loop.usesVirtualClock()) return platform::wallTimeSeconds();
    // Computed once, on the first call, so later times move only with the loop. With wall time
    // 1000 and the loop at 5 s the anchor is 995; once the loop has reached 35 s the result is
    // 1030, however little real time has passed.
    static const double anchor = platform::wallTimeSeconds() - platform::nanosToSeconds(loop.now());
    return anchor + platform::nanosToSeconds(loop.now());
}

}  // namespace

std::string rvz_telemetryBaseURL() {
    // A variable that is set but empty counts as not set, and the search goes on to the next
    // source.
    if (const char* env = std::getenv(kRVZTelemetryServerURLEnvironment); env && *env) return withSlash(env);
    const platform::Value& v = platform::Bundle::main().objectForInfoDictionaryKey(kRVZTelemetryServerURLInfoKey);
    if (v.isText() && !v.text().empty()) return withSlash(v.text());
    return kRVZTelemetryDefaultServerURL;
}

// The address is worked out here once; a later change of the environment variable does not reach
// this manager.
RVZMetricsManager::RVZMetricsManager(OptString appIdentifier, long appEnvironment)
    : RVZSdkBaseManager(std::move(appIdentifier), appEnvironment),
      userDefaults_(&platform::UserDefaults::standard()),
      metricsEventQueue_(platform::DispatchQueue::concurrent("net.redodoviz.telemetry.events")) {
    // "%@%@": the base URL ends in "/".
    setServerURL(rvz_telemetryBaseURL() + "v2/track");
}

std::shared_ptr<RVZMetricsManager> RVZMetricsManager::create(OptString appIdentifier, long appEnvironment) {
    // The constructor is private, which rules out std::make_shared. Shared ownership is required,
    // because the event calls use shared_from_this() and the observers weak_from_this().
    return std::shared_ptr<RVZMetricsManager>(new RVZMetricsManager(std::move(appIdentifier), appEnvironment));
}

std::shared_ptr<RVZMetricsManager> RVZMetricsManager::create(OptString appIdentifier, long appEnvironment,
                                                             std::shared_ptr<RVZChannel> channel,
                                                             std::shared_ptr<RVZTelemetryContext> context,
                                                             std::shared_ptr<RVZPersistence> persistence,
                                                             platform::UserDefaults* userDefaults) {
    auto manager = create(std::move(appIdentifier), appEnvironment);
    // Put in place before any getter runs, since the getters build a default only where they find
    // null.
    manager->channel_ = std::move(channel);
    manager->context_ = std::move(context);
    manager->persistence_ = std::move(persistence);
    // The pointer is not owned, so the defaults passed in must outlive the manager.
    if (userDefaults) manager->userDefaults_ = userDefaults;
    return manager;
}

std::shared_ptr<RVZSdkBaseManager> RVZMetricsManager::make(const OptString& appIdentifier, long appEnvironment) {
    auto manager = create(appIdentifier, appEnvironment);
    // At a crash the crash manager's callback writes the pending lines into a telemetry file whose
    // name it takes from this manager's persistence when it is set up; they go out at the next start.
    rvz_setPendingTelemetryBufferHook(&RVZPendingTelemetryBufferAcquire, &RVZPendingTelemetryBufferRelease);
    // The provider may be kept longer than the manager, so it holds a weak reference; once the
    // manager is gone it answers with no path.
    std::weak_ptr<RVZMetricsManager> weak = manager;
    rvz_setTelemetryFilePathProvider([weak]() -> std::optional<std::string> {
        auto self = weak.lock();
        return self ? self->persistence()->fileURLForType(RVZPersistenceFileKindTelemetry) : std::nullopt;
    });
    return manager;
}

RVZMetricsManager::~RVZMetricsManager() {
    unregisterObservers();
}

// The lock covers both the test and the creation, so threads asking at the same time share one
// instance.
std::shared_ptr<RVZPersistence> RVZMetricsManager::persistence() {
    std::lock_guard<std::mutex> lock(lazyMutex_);
    if (!persistence_) persistence_ = RVZPersistence::create();
    return persistence_;
}

std::shared_ptr<RVZTelemetryContext> RVZMetricsManager::telemetryContext() {
    // Fetched before the lock is taken: persistence() locks the same non-recursive mutex, and
    // calling it with the lock held would deadlock. channel() keeps to the same order.
    auto store = persistence();
    std::lock_guard<std::mutex> lock(lazyMutex_);
    if (!context_) context_ = std::make_shared<RVZTelemetryContext>(appIdentifier(), store);
    return context_;
}

std::shared_ptr<RVZChannel> RVZMetricsManager::channel() {
    auto context = telemetryContext();
    auto store = persistence();
    std::lock_guard<std::mutex> lock(lazyMutex_);
    if (!channel_) channel_ = RVZChannel::create(context, store);
    return channel_;
}

double RVZMetricsManager::now() const {
    return now_ ? now_() : applicationNow();
}

void RVZMetricsManager::setDisabled(bool disabled) {
    // Only a real change touches the observers; setting the same value again does nothing to them.
    if (disabled != disabled_) {
        if (disabled)
            unregisterObservers();
        else
            registerObservers();
    }
    disabled_ = disabled;
}

void RVZMetricsManager::startManager() {
    // The sender works on the same persistence that channel() passes to a channel it builds, so
    // both see one set of batch files.
    sender_ = RVZSender::create(persistence(), serverURL().value_or(""));
    sender_->sendSavedDataAsync();
    startNewSessionWithId(rvz_newUUIDString());
    registerObservers();
}

// Can be called repeatedly, as startManager() and setDisabled(false) both do: a nonzero token
// means that observer is already in place. The callbacks capture a weak pointer, so being
// registered does not keep the manager alive.
void RVZMetricsManager::registerObservers() {
    auto& center = platform::NotificationCenter::defaultCenter();
    std::weak_ptr<RVZMetricsManager> weak = weak_from_this();
    if (!backgroundToken_) {
        backgroundToken_ = center.addObserver(
            platform::kDidEnterBackgroundNotification, weak,
            [weak](const platform::Notification&) {
                if (auto self = weak.lock()) {
                    self->updateDidEnterBackgroundTime();
                    // What is pending goes to disk now: the process may not come back.
                    self->channel()->flush(false);
                }
            },
            platform::NotificationCenter::mainExecutor());
    }
    if (!foregroundToken_) {
        foregroundToken_ = center.addObserver(
            platform::kWillEnterForegroundNotification, weak,
            [weak](const platform::Notification&) {
                if (auto self = weak.lock()) self->startNewSessionIfNeeded();
            },
            platform::NotificationCenter::mainExecutor());
    }
    if (!terminateToken_) {
        // Delivered on the posting thread, so the batch file is written before the process ends.
        terminateToken_ = center.addObserver(platform::kWillTerminateNotification, weak,
                                             [weak](const platform::Notification&) {
                                                 if (auto self = weak.lock()) self->applicationWillTerminate();
                                             });
    }
}

void RVZMetricsManager::unregisterObservers() {
    auto& center = platform::NotificationCenter::defaultCenter();
    for (auto* token : {&backgroundToken_, &foregroundToken_, &terminateToken_}) {
        // Zero marks an observer as not registered, so clearing the token is what lets
        // registerObservers() add it again.
        if (*token) center.removeObserver(*token);
        *token = 0;
    }
}

void RVZMetricsManager::applicationWillTerminate() {
    // No upload starts any more; what is pending is on disk before the process goes on to end.
    if (sender_) sender_->setStopped(true);
    channel()->flush(true);
}

void RVZMetricsManager::updateDidEnterBackgroundTime() {
    // Kept in the user defaults rather than in a member, so the value can still be compared after
    // the process has been restarted.
    userDefaults_->setDouble(kRVZApplicationDidEnterBackgroundTime, now());
    if (rvz_isBeforeIOS8()) userDefaults_->synchronize();
}

void RVZMetricsManager::startNewSessionIfNeeded() {
    double t = userDefaults_->doubleForKey(kRVZApplicationDidEnterBackgroundTime);
    // A negative time is replaced by 0, in the store too. The time away then counts from 1970,
    // which exceeds any ordinary limit and starts a new session.
    if (t < 0) {
        userDefaults_->setDouble(kRVZApplicationDidEnterBackgroundTime, 0.0);
        if (rvz_isBeforeIOS8()) userDefaults_->synchronize();
        t = 0;
    }
    // The comparison is strict. With the limit at 20 and the background time at 1000, a return at
    // 1020 keeps the session and one at 1021 starts another. A clock that was set back gives a
    // negative difference and keeps the session.
    if (now() - t > static_cast<double>(expirySeconds_)) startNewSessionWithId(rvz_newUUIDString());
}

// Not a plain factory: the first call on a given set of user defaults also stores the launched
// flag, so every later session there, in this run or another, gets isFirst "false".
std::shared_ptr<RVZSession> RVZMetricsManager::createNewSessionWithId(const std::string& sessionId) {
    auto session = std::make_shared<RVZSession>();
    session->sessionId = sessionId;
    session->isNew = "true";
    if (!userDefaults_->boolForKey(kRVZApplicationWasLaunched)) {
        session->isFirst = "true";
        userDefaults_->setBool(kRVZApplicationWasLaunched, true);
        if (rvz_isBeforeIOS8()) userDefaults_->synchronize();
    } else {
        session->isFirst = "false";
    }
    return session;
}

void RVZMetricsManager::startNewSessionWithId(const std::string& sessionId) {
    auto session = createNewSessionWithId(sessionId);
    auto context = telemetryContext();
    // The context is updated before the item is enqueued, so that the state item does not go out
    // under the previous session's values. This happens even while tracking is disabled; only the
    // item is then dropped.
    context->setSessionId(session->sessionId);
    context->setIsFirstSession(session->isFirst);
    context->setIsNewSession(session->isNew);
    trackSessionWithState(0);
}

void RVZMetricsManager::trackSessionWithState(std::int64_t state) {
    if (disabled_) {
        RVZ_LOG_INFO("%s", kDisabledMessage);
        return;
    }
    auto item = std::make_shared<RVZSessionStateData>();
    item->setState(state);
    // Enqueued on the calling thread, unlike named events, which go through the event queue.
    channel()->enqueueTelemetryItem(item);
}

void RVZMetricsManager::trackEventWithName(const OptString& name) {
    if (!name) return;
    if (disabled_) {
        RVZ_LOG_INFO("%s", kDisabledMessage);
        return;
    }
    // The strong reference keeps the manager alive until the queued block has run. The queue is
    // concurrent, so two events tracked in quick succession may reach the channel in either order.
    std::shared_ptr<RVZMetricsManager> self = shared_from_this();
    metricsEventQueue_->async([self, name] {
        auto event = std::make_shared<RVZEventData>();
        event->setName(name);
        self->trackDataItem(event);
    });
}

void RVZMetricsManager::trackEventWithName(const OptString& name, const RVZJson& properties,
                                           const RVZJson& measurements) {
    if (!name) return;
    if (disabled_) {
        RVZ_LOG_INFO("%s", kDisabledMessage);
        return;
    }
    std::shared_ptr<RVZMetricsManager> self = shared_from_this();
    // Properties and measurements are captured by copy, so the caller may change its own objects
    // as soon as this call returns.
    metricsEventQueue_->async([self, name, properties, measurements] {
        auto event = std::make_shared<RVZEventData>();
        event->setName(name);
        event->setProperties(properties);
        event->setMeasurements(measurements);
        self->trackDataItem(event);
    });
}

void RVZMetricsManager::trackDataItem(std::shared_ptr<RVZTelemetryData> item) {
    // Checked again here because the flag may have changed while an event waited in the queue, and
    // because this method can also be called directly.
    if (disabled_) {
        RVZ_LOG_INFO("%s", kDisabledMessage);
        return;
    }
    channel()->enqueueTelemetryItem(std::move(item));
}

}  // namespace sdk
