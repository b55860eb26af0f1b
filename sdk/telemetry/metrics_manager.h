#pragma once
// RVZMetricsManager: records usage sessions. A session starts at launch and when the application
// comes back after more than appBackgroundTimeBeforeSessionExpires (20 s) in the background; each
// start sets the context's session values and tracks a session-state item. It owns the telemetry
// pipeline (context, channel, persistence, sender) and lets callers track named events.
//
// Lines still pending when the application goes to the background are handed to the persistence
// then, and at an orderly end the batch file is written before the process goes on, so no line
// waits in memory for a timer that may never fire.
//
// The telemetry service's base URL is DUDIR_TELEMETRY_URL when set, else the Info.plist key
// "RVZTelemetryServerURL", else kRVZTelemetryDefaultServerURL; "v2/track" is appended.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/user_defaults.h"
#include "platform/runloop/notification_center.h"
#include "sdk/core/base_manager.h"
#include "sdk/telemetry/channel.h"
#include "sdk/telemetry/persistence.h"
#include "sdk/telemetry/sender.h"
#include "sdk/telemetry/telemetry_context.h"

namespace sdk {

inline constexpr const char* kRVZTelemetryDefaultServerURL = "https://gate.redodoviz.net/";
inline constexpr const char* kRVZTelemetryServerURLEnvironment = "DUDIR_TELEMETRY_URL";
inline constexpr const char* kRVZTelemetryServerURLInfoKey = "RVZTelemetryServerURL";
inline constexpr const char* kRVZApplicationDidEnterBackgroundTime = "RVZApplicationDidEnterBackgroundTime";
inline constexpr const char* kRVZApplicationWasLaunched = "RVZApplicationWasLaunched";

// The telemetry service's base URL (ending in "/").
std::string rvz_telemetryBaseURL();

class RVZMetricsManager : public RVZSdkBaseManager, public std::enable_shared_from_this<RVZMetricsManager> {
  public:
    // Seconds since 1970.
    using Now = std::function<double()>;

    static std::shared_ptr<RVZMetricsManager> create(OptString appIdentifier, long appEnvironment);
    // With collaborators of the caller's choice (tests); any of them may be nullptr to get the default.
    static std::shared_ptr<RVZMetricsManager> create(OptString appIdentifier, long appEnvironment,
                                                     std::shared_ptr<RVZChannel> channel,
                                                     std::shared_ptr<RVZTelemetryContext> context,
                                                     std::shared_ptr<RVZPersistence> persistence,
                                                     platform::UserDefaults* userDefaults);
    // A maker for ROVOvudarIverido::setMetricsManagerMaker.
    static std::shared_ptr<RVZSdkBaseManager> make(const OptString& appIdentifier, long appEnvironment);
    ~RVZMetricsManager() override;

    bool disabled() const { return disabled_; }
    void setDisabled(bool disabled) override;

    // Made on first use.
    std::shared_ptr<RVZChannel> channel();
    std::shared_ptr<RVZTelemetryContext> telemetryContext();
    std::shared_ptr<RVZPersistence> persistence();
    const std::shared_ptr<RVZSender>& sender() const { return sender_; }
    platform::UserDefaults& userDefaults() const { return *userDefaults_; }

    // serverURL() is where batches are posted: the telemetry base URL followed by "v2/track".

    unsigned appBackgroundTimeBeforeSessionExpires() const { return expirySeconds_; }
    void setAppBackgroundTimeBeforeSessionExpires(unsigned seconds) { expirySeconds_ = seconds; }
    // The clock of the session rules (tests); by default the application's clock.
    void setNow(Now now) { now_ = std::move(now); }

    void startManager() override;
    void registerObservers();
    void unregisterObservers();
    bool observersRegistered() const { return backgroundToken_ != 0; }
    void updateDidEnterBackgroundTime();
    void startNewSessionIfNeeded();
    void startNewSessionWithId(const std::string& sessionId);
    std::shared_ptr<RVZSession> createNewSessionWithId(const std::string& sessionId);
    void trackSessionWithState(std::int64_t state);
    void trackEventWithName(const OptString& name);
    void trackEventWithName(const OptString& name, const RVZJson& properties, const RVZJson& measurements);
    void trackDataItem(std::shared_ptr<RVZTelemetryData> item);

    // Waits until the events queued so far have reached the channel (tests).
    void drainEvents() { metricsEventQueue_->drain(); }

  private:
    RVZMetricsManager(OptString appIdentifier, long appEnvironment);
    double now() const;
    void applicationWillTerminate();

    std::atomic<bool> disabled_{false};  // read by event calls on any thread
    std::mutex lazyMutex_;
    std::shared_ptr<RVZChannel> channel_;
    std::shared_ptr<RVZTelemetryContext> context_;
    std::shared_ptr<RVZPersistence> persistence_;
    platform::UserDefaults* userDefaults_;
    std::shared_ptr<platform::DispatchQueue> metricsEventQueue_;
    std::shared_ptr<RVZSender> sender_;
    unsigned expirySeconds_ = 20;
    Now now_;
    platform::NotificationCenter::Token backgroundToken_ = 0, foregroundToken_ = 0, terminateToken_ = 0;
};

}  // namespace sdk
