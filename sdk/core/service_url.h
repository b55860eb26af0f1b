#pragma once
// The distribution service's base URL (crash uploads, the version feed, the integration ping).
// It keeps the built-in default and can be set without rebuilding: $DUDIR_SERVICE_URL (tests and
// deployments) wins, then the main bundle's Info.plist key "RVZServiceURL", then the default.
// The answer always ends with "/".
#include <string>

namespace sdk {

inline constexpr const char* kRVZServiceURLEnvironmentVariable = "DUDIR_SERVICE_URL";
inline constexpr const char* kRVZServiceURLInfoKey = "RVZServiceURL";

std::string rvz_serviceBaseURL();

}  // namespace sdk
