#pragma once
// An error as the platform reports it: a domain, a small integer code and a readable text.
#include <string>

#include "platform/foundation/value.h"

namespace platform {

struct Error {
    std::string domain;
    long code = 0;
    std::string text;     // the localised description
    ValueMap userInfo;    // further facts, when a caller needs them

    Error() = default;
    Error(std::string d, long c, std::string t) : domain(std::move(d)), code(c), text(std::move(t)) {}

    // "domain code: text"
    std::string description() const;
};

// Sets *out when out is not null (the usual "NSError **" pattern).
inline void setError(Error* out, Error e) {
    if (out) *out = std::move(e);
}

}  // namespace platform
