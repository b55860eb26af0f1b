/*
 * Formats an error on one line, omitting the colon when text is empty.
 */
#include "platform/foundation/error.h"

namespace platform {

std::string Error::description() const {
    std::string s = domain + " " + std::to_string(code);
    if (!text.empty()) s += ": " + text;
    return s;
}

}  // namespace platform
