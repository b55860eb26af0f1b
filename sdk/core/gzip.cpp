/*
 * Packs a byte buffer into one gzip member and inflates gzip or zlib data under a size limit, each
 * with a zlib loop over an output buffer that grows as it fills. All input goes to zlib in one
 * piece, so input beyond the range of uInt is refused. Bytes are returned only after zlib reports
 * the end of the stream.
 */
#include "sdk/core/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace sdk {

namespace {
constexpr std::size_t kChunk = 16384;
DeflateCall gDeflate = nullptr;  // zlib's deflate
}

void rvz_setDeflateCallForTesting(DeflateCall call) {
    gDeflate = call;
}

// There is no upper clamp: 0.5 gives 4.5 and so 5, while 1.2 gives 11, which deflateInit2 refuses,
// so the compressor returns nothing.
int rvz_zlibCompressionLevel(float level) {
    if (level < 0) return Z_DEFAULT_COMPRESSION;
    return static_cast<int>(std::round(level * 9.0));  // halves away from zero
}

std::optional<Bytes> rvz_gzippedDataWithCompressionLevel(const Bytes& data, float level) {
    if (data.empty() || data.size() > std::numeric_limits<uInt>::max()) return std::nullopt;
    z_stream zs{};
    // 31 is the largest window (15) plus 16, which asks zlib for a gzip wrapper.
    if (deflateInit2(&zs, rvz_zlibCompressionLevel(level), Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    Bytes out(kChunk);
    int rc;
    do {
        if (zs.total_out >= out.size()) out.resize(out.size() + kChunk);
        // A resize may move the buffer, so the write position is worked out anew from total_out in
        // each round.
        zs.next_out = out.data() + zs.total_out;
        zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
        rc = gDeflate ? gDeflate(&zs, Z_FINISH) : deflate(&zs, Z_FINISH);
    } while (rc == Z_OK || (rc == Z_BUF_ERROR && zs.avail_out == 0));
    std::size_t written = zs.total_out;
    deflateEnd(&zs);
    // Anything but a finished stream is a failure, never a truncated member.
    if (rc != Z_STREAM_END) return std::nullopt;
    out.resize(written);
    return out;
}

std::optional<Bytes> rvz_gzippedData(const Bytes& data) {
    return rvz_gzippedDataWithCompressionLevel(data, -1.0f);
}

std::optional<Bytes> rvz_gunzippedData(const Bytes& data, std::size_t maximumSize) {
    if (data.empty() || data.size() > std::numeric_limits<uInt>::max()) return std::nullopt;
    std::size_t full = data.size();
    std::size_t half = full / 2;
    // One byte past the limit is room enough to see that the data would pass it.
    const std::size_t room = maximumSize == std::numeric_limits<std::size_t>::max() ? maximumSize : maximumSize + 1;
    Bytes out(std::min(full + half, room));
    z_stream zs{};
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(full);
    // 47 is 15 plus 32: zlib tells gzip from zlib by the header.
    if (inflateInit2(&zs, 47) != Z_OK) return std::nullopt;
    int rc;
    do {
        if (zs.total_out >= out.size()) {
            if (out.size() >= room) break;  // past the limit
            // Grow geometrically, so a high ratio does not copy quadratically.
            std::size_t grow = std::max({half, out.size() / 2, std::size_t{1024}});
            out.resize(std::min(out.size() + grow, room));
        }
        zs.next_out = out.data() + zs.total_out;
        zs.avail_out = static_cast<uInt>(
            std::min<std::size_t>(out.size() - zs.total_out, std::numeric_limits<uInt>::max()));
        // Truncated input ends in Z_BUF_ERROR once no progress is possible, which leaves the loop
        // and is refused below.
        rc = inflate(&zs, Z_SYNC_FLUSH);
    } while (rc == Z_OK);
    std::size_t written = zs.total_out;
    int endStatus = inflateEnd(&zs);
    // Leaving the loop at the limit keeps rc at Z_OK, so that case fails here too.
    if (rc != Z_STREAM_END || endStatus != Z_OK || written > maximumSize) return std::nullopt;
    out.resize(written);
    return out;
}

}  // namespace sdk
