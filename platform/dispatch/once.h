#pragma once
// dispatchOnce: runs a block exactly once for a token, whichever thread comes first; the others
// wait until it has finished and then go on without running it. A block that throws has not run,
// so the next caller tries again. Calling dispatchOnce for the same token from inside its own block
// would wait forever: it is detected and stops the process with a clear message.
#include <atomic>
#include <functional>
#include <mutex>

namespace platform {

class OnceToken {
  public:
    OnceToken() = default;
    OnceToken(const OnceToken&) = delete;
    OnceToken& operator=(const OnceToken&) = delete;

  private:
    friend void dispatchOnce(OnceToken& token, const std::function<void()>& block);
    std::atomic<bool> done_{false};
    std::mutex mutex_;
};

void dispatchOnce(OnceToken& token, const std::function<void()>& block);

}  // namespace platform
