#pragma once
// The crash manager: captures crashes, stores and uploads the reports. It keeps its status (0
// disabled, 1 ask the user before sending, 2 send automatically) in the user defaults under
// "RVZCrashManagerStatus", so it also governs the reports found at the next start.
#include <memory>

#include "sdk/core/base_manager.h"
#include "sdk/core/http_client.h"

namespace sdk {

enum RVZCrashManagerStatus : unsigned {
    RVZCrashManagerStatusDisabled = 0,
    RVZCrashManagerStatusAlwaysAsk = 1,
    RVZCrashManagerStatusAutoSend = 2,
};

inline constexpr const char* kRVZCrashManagerStatus = "RVZCrashManagerStatus";

class RVZCrashManager : public RVZSdkBaseManager {
  public:
    RVZCrashManager(OptString appIdentifier, long appEnvironment, std::shared_ptr<RVZRedodoVizClient> client);

    // The status saved in the user defaults, 1 when none was saved yet.
    unsigned crashManagerStatus() const { return status_; }
    // Keeps the status and saves it in the user defaults.
    void setCrashManagerStatus(unsigned status);

    void startManager() override;
    bool isStarted() const { return started_; }

    const std::shared_ptr<RVZRedodoVizClient>& redodoVizClient() const { return client_; }

  private:
    unsigned status_ = RVZCrashManagerStatusAlwaysAsk;
    bool started_ = false;
    std::shared_ptr<RVZRedodoVizClient> client_;
};

}  // namespace sdk
