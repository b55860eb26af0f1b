#pragma once
// The previous crash's details, and the objects an application may hand the crash manager with a
// report: an attachment and the user's own description and identity.
#include <cstdint>
#include <optional>
#include <string>

namespace sdk {

class RVZCrashDetails {
  public:
    RVZCrashDetails(std::string incidentIdentifier, std::string reporterKey, std::string signal,
                    std::optional<std::string> exceptionName, std::optional<std::string> exceptionReason,
                    std::optional<double> appStartTime, std::optional<double> crashTime,
                    std::optional<std::string> osVersion, std::optional<std::string> osBuild,
                    std::optional<std::string> appVersion, std::optional<std::string> appBuild,
                    std::uint64_t appProcessIdentifier)
        : incidentIdentifier_(std::move(incidentIdentifier)),
          reporterKey_(std::move(reporterKey)),
          signal_(std::move(signal)),
          exceptionName_(std::move(exceptionName)),
          exceptionReason_(std::move(exceptionReason)),
          appStartTime_(appStartTime),
          crashTime_(crashTime),
          osVersion_(std::move(osVersion)),
          osBuild_(std::move(osBuild)),
          appVersion_(std::move(appVersion)),
          appBuild_(std::move(appBuild)),
          appProcessIdentifier_(appProcessIdentifier) {}

    const std::string& incidentIdentifier() const { return incidentIdentifier_; }
    const std::string& reporterKey() const { return reporterKey_; }
    const std::string& signal() const { return signal_; }
    const std::optional<std::string>& exceptionName() const { return exceptionName_; }
    const std::optional<std::string>& exceptionReason() const { return exceptionReason_; }
    // Seconds since 1970; both set or neither.
    const std::optional<double>& appStartTime() const { return appStartTime_; }
    const std::optional<double>& crashTime() const { return crashTime_; }
    const std::optional<std::string>& osVersion() const { return osVersion_; }
    const std::optional<std::string>& osBuild() const { return osBuild_; }
    const std::optional<std::string>& appVersion() const { return appVersion_; }
    const std::optional<std::string>& appBuild() const { return appBuild_; }
    std::uint64_t appProcessIdentifier() const { return appProcessIdentifier_; }

    // The process was killed (SIGKILL, in any letter case) rather than crashed.
    bool isAppKill() const;

  private:
    std::string incidentIdentifier_;
    std::string reporterKey_;
    std::string signal_;
    std::optional<std::string> exceptionName_, exceptionReason_;
    std::optional<double> appStartTime_, crashTime_;
    std::optional<std::string> osVersion_, osBuild_, appVersion_, appBuild_;
    std::uint64_t appProcessIdentifier_;
};

// A file the application attaches to a crash report.
struct RVZCrashAttachment {
    std::string filename;
    std::optional<std::string> sdkAttachmentData;  // the bytes; nothing means no attachment
    std::string contentType;
};

// What the user typed in about a crash; empty or absent values are not kept.
struct RVZCrashUserMetaData {
    std::optional<std::string> userProvidedDescription;
    std::optional<std::string> userName;
    std::optional<std::string> userEmail;
    std::optional<std::string> userID;
};

}  // namespace sdk
