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
    if (std::find(runningTokens.begin(), runningTokens.end(), &token) != runningTokens.end())
        fatal("dispatchOnce", "dispatchOnce called from inside its own block would wait forever (deadlock)");
    std::call_once(token.flag_, [&] {
        Running running(&token);
        block();
    });
}

}  // namespace platform
