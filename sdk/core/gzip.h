#pragma once
// gzip compression of upload bodies and an inflater for gzip or zlib data.
#include <optional>

#include "platform/foundation/value.h"

namespace sdk {

using platform::Bytes;

// The zlib level for a level between 0.0 and 1.0 (negative: zlib's default, -1).
int rvz_zlibCompressionLevel(float level);

// A single gzip member of `data`; nothing for empty input or when compression fails.
std::optional<Bytes> rvz_gzippedDataWithCompressionLevel(const Bytes& data, float level);
std::optional<Bytes> rvz_gzippedData(const Bytes& data);
// The inflated bytes of gzip or zlib data; nothing for empty, truncated or damaged input.
std::optional<Bytes> rvz_gunzippedData(const Bytes& data);

class RVZCategoryContainer {
  public:
    static void activateCategory() {}
};

}  // namespace sdk
