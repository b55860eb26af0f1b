#pragma once
// Property-change observation for the library's managers and screens: an object announces that
// one of its named properties changed, and observers registered for that name (or for every name,
// with an empty one) are called at once, on the thread that made the change (the main thread for
// every user in the library). An observer may add or remove observers, itself included, while it
// is being called; one removed during an announcement is not called for it any more. The tokens
// of observers whose owner is gone should be removed by that owner (a screen removes its own
// in its destructor).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sdk {

class RVZObservable {
  public:
    using Token = std::uint64_t;  // 0 is never a token
    using Observer = std::function<void(const std::string& key)>;

    RVZObservable() = default;
    RVZObservable(const RVZObservable&) = delete;
    RVZObservable& operator=(const RVZObservable&) = delete;
    virtual ~RVZObservable() = default;

    Token addObserver(std::string key, Observer observer) {
        auto entry = std::make_shared<Entry>(Entry{++lastToken_, std::move(key), std::move(observer), true});
        entries_.push_back(entry);
        return entry->token;
    }

    void removeObserver(Token token) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if ((*it)->token == token) {
                (*it)->live = false;
                entries_.erase(it);
                return;
            }
        }
    }

    std::size_t observerCount() const { return entries_.size(); }

  protected:
    // Calls every observer of `key` (and of every key) registered now, in the order added.
    void didChangeValueForKey(const std::string& key) {
        std::vector<std::shared_ptr<Entry>> now = entries_;
        for (const auto& e : now)
            if (e->live && (e->key.empty() || e->key == key)) e->observer(key);
    }

    // Sets `field` and announces `key` when the value changed.
    template <class T, class U>
    bool setObserved(T& field, U&& value, const std::string& key) {
        if (field == value) return false;
        field = std::forward<U>(value);
        didChangeValueForKey(key);
        return true;
    }

  private:
    struct Entry {
        Token token;
        std::string key;
        Observer observer;
        bool live;
    };
    std::vector<std::shared_ptr<Entry>> entries_;
    Token lastToken_ = 0;
};

}  // namespace sdk
