#include "sdk/core/service_url.h"

#include <cstdlib>

#include "platform/foundation/bundle.h"
#include "sdk/core/base_manager.h"

namespace sdk {

std::string rvz_serviceBaseURL() {
    std::string url = kRVZSdkDefaultServerURL;
    if (const char* env = std::getenv(kRVZServiceURLEnvironment); env && *env) {
        url = env;
    } else {
        platform::Value v = platform::Bundle::main().objectForInfoDictionaryKey(kRVZServiceURLInfoKey);
        if (v.isText() && !v.text().empty()) url = v.text();
    }
    if (url.back() != '/') url += '/';
    return url;
}

}  // namespace sdk
