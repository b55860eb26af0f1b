#pragma once
// The distribution service's base URL: $DUDIR_SERVICE_URL when set and not empty, else the
// Info.plist key "RVZServiceURL", else the service's own address. Always ends in "/". Tests and
// deployments point the library at another service without rebuilding.
#include <string>

namespace sdk {

inline constexpr const char* kRVZServiceURLEnvironment = "DUDIR_SERVICE_URL";
inline constexpr const char* kRVZServiceURLInfoKey = "RVZServiceURL";

std::string rvz_serviceBaseURL();

}  // namespace sdk
