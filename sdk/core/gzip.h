#pragma once
// gzip compression of upload bodies and an inflater for gzip or zlib data.
#include <zlib.h>

#include <cstddef>
#include <optional>

#include "platform/foundation/value.h"

namespace sdk {

using platform::Bytes;

// The zlib level for a level between 0.0 and 1.0 (negative: zlib's default, -1).
int rvz_zlibCompressionLevel(float level);

// A single gzip member of `data`; nothing for empty input or when compression fails.
std::optional<Bytes> rvz_gzippedDataWithCompressionLevel(const Bytes& data, float level);
std::optional<Bytes> rvz_gzippedData(const Bytes& data);
// The most rvz_gunzippedData inflates by default: a small bomb cannot take all memory.
inline constexpr std::size_t kGunzipLimit = std::size_t{64} << 20;
// The inflated bytes of gzip or zlib data; nothing for empty, truncated or damaged input, or when
// the result would pass `maximumSize` bytes.
std::optional<Bytes> rvz_gunzippedData(const Bytes& data, std::size_t maximumSize = kGunzipLimit);

// Test seam: the zlib deflate call the compressor makes (zlib's own unless replaced).
using DeflateCall = int (*)(z_stream* stream, int flush);
void rvz_setDeflateCallForTesting(DeflateCall call);

class RVZCategoryContainer {
  public:
    static void activateCategory() {}
};

}  // namespace sdk
