#pragma once
// Notifications by name. Observers are called synchronously on the posting thread, or handed to an
// executor (for example the main loop's post) when one is given. An observer tied to an owner is
// held weakly: once the owner is gone it is never called again and is pruned. After removeObserver
// returns, the observer is not called for any post, including deliveries already queued on an executor.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/value.h"

namespace platform {

struct Notification {
    std::string name;
    ValueMap userInfo;
};

// Names posted by the platform layers.
inline constexpr const char* kDidEnterBackgroundNotification = "UIApplicationDidEnterBackgroundNotification";
inline constexpr const char* kWillEnterForegroundNotification = "UIApplicationWillEnterForegroundNotification";
inline constexpr const char* kDidBecomeActiveNotification = "UIApplicationDidBecomeActiveNotification";
inline constexpr const char* kWillResignActiveNotification = "UIApplicationWillResignActiveNotification";
inline constexpr const char* kWillTerminateNotification = "UIApplicationWillTerminateNotification";
inline constexpr const char* kDidFinishLaunchingNotification = "UIApplicationDidFinishLaunchingNotification";

class NotificationCenter {
public:
    using Token = std::uint64_t;
    using Handler = std::function<void(const Notification&)>;
    using Executor = std::function<void(std::function<void()>)>;

    static NotificationCenter& defaultCenter();

    // Without an owner the observer lives until removed.
    Token addObserver(const std::string& name, Handler handler, Executor executor = {});
    // With an owner the observer also ends when the owner is destroyed.
    Token addObserver(const std::string& name, std::weak_ptr<const void> owner, Handler handler,
                      Executor executor = {});
    void removeObserver(Token token);

    void post(const std::string& name, ValueMap userInfo = {});

    std::size_t observerCount(const std::string& name) const;

    // An executor that runs blocks on the main loop.
    static Executor mainExecutor();

private:
    struct Observer {
        Token token;
        std::string name;
        bool owned;
        std::weak_ptr<const void> owner;
        std::shared_ptr<Handler> handler;
        Executor executor;
    };
    mutable std::recursive_mutex mutex_;
    std::vector<Observer> observers_;
    Token next_ = 1;
};

}  // namespace platform
