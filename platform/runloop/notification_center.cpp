/*
 * Keeps a list of named observers under one mutex and delivers posts from a snapshot of it.
 * Posting copies the matching entries while locked, then builds one block for each and runs it
 * directly or through the observer's executor. Each block looks its token up in the live list
 * again, so removal also reaches deliveries that are still queued. Handlers run with the mutex
 * released by the block, which leaves them free to add, remove or post.
 */
#include "platform/runloop/notification_center.h"

#include <algorithm>

#include "platform/runloop/main_loop.h"

namespace platform {

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter* center = new NotificationCenter();  // outlives every observer
    return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(const std::string& name, Handler handler,
                                                          Executor executor) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Tokens count up from 1, so a token of 0 can serve a caller as "no observer".
    Token t = next_++;
    observers_.push_back(Observer{t, name, false, {}, std::make_shared<Handler>(std::move(handler)),
                                  std::move(executor)});
    return t;
}

NotificationCenter::Token NotificationCenter::addObserver(const std::string& name, std::weak_ptr<const void> owner,
                                                          Handler handler, Executor executor) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Token t = next_++;
    observers_.push_back(Observer{t, name, true, std::move(owner), std::make_shared<Handler>(std::move(handler)),
                                  std::move(executor)});
    return t;
}

void NotificationCenter::removeObserver(Token token) {
    // Declared outside the locked scope so that the handler, with whatever it captured, is
    // released only after the mutex is.
    std::shared_ptr<Handler> dropped;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        auto it = std::find_if(observers_.begin(), observers_.end(), [&](const Observer& o) { return o.token == token; });
        if (it == observers_.end()) return;
        dropped = std::move(it->handler);
        observers_.erase(it);
    }
}

void NotificationCenter::post(const std::string& name, ValueMap userInfo) {
    struct Target {
        Token token;
        bool owned;
        std::weak_ptr<const void> owner;
        std::weak_ptr<Handler> handler;
        Executor executor;
    };
    // An observer added by a handler during this post is not in the snapshot and first hears the
    // next post.
    std::vector<Target> targets;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // Observers whose owner has gone away are pruned here.
        std::erase_if(observers_, [](const Observer& o) { return o.owned && o.owner.expired(); });
        for (const auto& o : observers_)
            if (o.name == name) targets.push_back(Target{o.token, o.owned, o.owner, o.handler, o.executor});
    }
    // All blocks share this one immutable note, which keeps it alive for executors that run later.
    auto note = std::make_shared<const Notification>(Notification{name, std::move(userInfo)});
    for (auto& t : targets) {
        auto deliver = [this, t, note] {
            // Re-checked at delivery: a removed observer, or one whose owner is gone, is never called.
            std::shared_ptr<const void> ownerAlive;
            if (t.owned) {
                // The strong reference keeps the owner alive until the handler returns.
                ownerAlive = t.owner.lock();
                if (!ownerAlive) return;
            }
            std::shared_ptr<Handler> h;
            {
                std::lock_guard<std::recursive_mutex> lock(mutex_);
                bool present = std::any_of(observers_.begin(), observers_.end(),
                                           [&](const Observer& o) { return o.token == t.token; });
                if (!present) return;
                // The snapshot holds the handler weakly, so a queued block does not prolong its
                // life. This strong copy lets a handler remove its own observer without destroying
                // the function being run.
                h = t.handler.lock();
            }
            if (h && *h) (*h)(*note);
        };
        if (t.executor)
            t.executor(deliver);
        else
            deliver();
    }
}

std::size_t NotificationCenter::observerCount(const std::string& name) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Expired owners are skipped rather than pruned, since this method is const.
    return static_cast<std::size_t>(std::count_if(observers_.begin(), observers_.end(), [&](const Observer& o) {
        return o.name == name && !(o.owned && o.owner.expired());
    }));
}

NotificationCenter::Executor NotificationCenter::mainExecutor() {
    return [](std::function<void()> block) { MainLoop::main().post(std::move(block)); };
}

}  // namespace platform
