#include "platform/dispatch/once.h"

#include <algorithm>
#include <vector>

#include "platform/foundation/fatal.h"

namespace platform {

namespace {
// The tokens whose blocks the calling thread is running, innermost last.
thread_local std::vector<const OnceToken*> runningTokens;

struct Running {
    explicit Running(const OnceToken* token) { runningTokens.push_back(token); }
    ~Running() { runningTokens.pop_back(); }
};
}  // namespace

void dispatchOnce(OnceToken& token, const std::function<void()>& block) {
    if (token.done_.load(std::memory_order_acquire)) return;
    if (std::find(runningTokens.begin(), runningTokens.end(), &token) != runningTokens.end())
        fatal("dispatchOnce", "dispatchOnce called from inside its own block would wait forever (deadlock)");
    // Not std::call_once: a block that throws must leave the token usable, which call_once does not
    // guarantee everywhere (nor under ThreadSanitizer).
    std::lock_guard<std::mutex> lock(token.mutex_);
    if (token.done_.load(std::memory_order_relaxed)) return;
    Running running(&token);
    block();
    token.done_.store(true, std::memory_order_release);
}

}  // namespace platform
