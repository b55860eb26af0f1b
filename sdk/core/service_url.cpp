/*
 * Picks the service's base URL from the first source that has a non-empty value and gives it a
 * closing slash.
 */
#include "sdk/core/service_url.h"

#include <cstdlib>

#include "platform/foundation/bundle.h"
#include "sdk/core/base_manager.h"

namespace sdk {

namespace {

std::string withSlash(std::string url) {
    // back() needs a non-empty string; both callers check that first.
    if (url.back() != '/') url += '/';
    return url;
}

}  // namespace

std::string rvz_serviceBaseURL() {
    if (const char* env = std::getenv(kRVZServiceURLEnvironmentVariable); env && *env) return withSlash(env);
    const platform::Value& v = platform::Bundle::main().objectForInfoDictionaryKey(kRVZServiceURLInfoKey);
    if (v.isText() && !v.text().empty()) return withSlash(v.text());
    // Returned untouched, so the constant itself must end in "/".
    return kRVZSdkDefaultServerURL;
}

}  // namespace sdk
