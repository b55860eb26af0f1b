// gzip compression and inflation, checked against zlib itself and against the gzip program.
#include "sdk/core/gzip.h"

#include <zlib.h>

#include <cstring>
#include <random>

#include "sdk_test_support.h"

namespace sdktest {
namespace {

using platform::Bytes;
using sdk::rvz_gunzippedData;
using sdk::rvz_gzippedData;
using sdk::rvz_gzippedDataWithCompressionLevel;

Bytes bytesOf(const std::string& s) {
    return Bytes(s.begin(), s.end());
}
std::string textOf(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// The fixed seed makes the sequence repeatable, so a failing size or content can be reproduced.
// Each 32-bit draw keeps just its low 8 bits.
Bytes randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

// What zlib itself makes of the input at that level (the reference member).
Bytes referenceGzip(const Bytes& in, int level) {
    z_stream zs{};
    // Window bits 31 is 15 + 16: the full 32 KiB window, with a gzip header and trailer instead of
    // the zlib wrapper. The level test compares whole members byte for byte, so these settings
    // must agree with those of the code under test.
    deflateInit2(&zs, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // Sized from deflateBound so that one Z_FINISH call can take all the input and end the stream;
    // there is no loop to supply more room.
    Bytes out(deflateBound(&zs, in.size()) + 64);
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

TEST(Gzip, EmptyInputGivesNothing) {
    EXPECT_FALSE(rvz_gzippedData(Bytes{}));
    EXPECT_FALSE(rvz_gunzippedData(Bytes{}));
}

TEST(Gzip, OneByteIsACompleteMember) {
    auto gz = rvz_gzippedData(Bytes{'A'});
    ASSERT_TRUE(gz);
    // The smallest gzip member has a 10-byte header and an 8-byte trailer, 18 in all; the extra 1
    // demands some deflate data between them.
    ASSERT_GE(gz->size(), 18u + 1);
    EXPECT_EQ((*gz)[0], 0x1f);
    EXPECT_EQ((*gz)[1], 0x8b);
    EXPECT_EQ((*gz)[2], 8);
    // Trailer: CRC-32 and the length, little-endian.
    std::size_t n = gz->size();
    std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>("A"), 1));
    // The top byte is widened before its shift because a byte promotes to int, where a value of
    // 0x80 or more shifted by 24 would reach the sign bit.
    std::uint32_t got =
        (*gz)[n - 8] | ((*gz)[n - 7] << 8) | ((*gz)[n - 6] << 16) | (std::uint32_t((*gz)[n - 5]) << 24);
    EXPECT_EQ(got, crc);
    EXPECT_EQ((*gz)[n - 4], 1);
    auto back = rvz_gunzippedData(*gz);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, Bytes{'A'});
}

TEST(Gzip, LevelsMapOntoZlibLevels) {
    // The expected values fit nine times the level, rounded: 0.5 gives 4.5 and so 5, 0.05 gives
    // 0.45 and so 0, 0.06 gives 0.54 and so 1. Negative levels select -1, zlib's own default.
    struct Case {
        float level;
        int zlib;
    } cases[] = {{-1.0f, -1}, {-0.2f, -1}, {0.0f, 0}, {0.5f, 5}, {1.0f, 9}, {0.05f, 0}, {0.06f, 1}};
    for (const auto& c : cases) EXPECT_EQ(sdk::rvz_zlibCompressionLevel(c.level), c.zlib) << c.level;

    Bytes text = bytesOf(std::string(3000, 'a') + "tuner tuner tuner" + std::string(500, 'b'));
    for (const auto& c : cases) {
        auto gz = rvz_gzippedDataWithCompressionLevel(text, c.level);
        ASSERT_TRUE(gz);
        EXPECT_EQ(*gz, referenceGzip(text, c.zlib)) << c.level;
    }
}

TEST(Gzip, LargeInputsRoundTripThroughTheGrowPaths) {
    // Random bytes do not compress: the output passes 16384 bytes and the buffer grows.
    Bytes noise = randomBytes(100000, 7);
    auto gz = rvz_gzippedData(noise);
    ASSERT_TRUE(gz);
    EXPECT_GT(gz->size(), 16384u);
    // An inflation that fails compares unequal to the input, so no separate check for a result is
    // needed.
    EXPECT_EQ(rvz_gunzippedData(*gz), noise);
    // A tiny input that expands a thousandfold and more.
    Bytes zeros(2000000, 0);
    auto small = rvz_gzippedData(zeros);
    ASSERT_TRUE(small);
    EXPECT_LT(small->size(), 5000u);
    EXPECT_EQ(rvz_gunzippedData(*small), zeros);
}

TEST(Gzip, InflateTakesZlibStreamsAndRefusesDamagedData) {
    Bytes text = bytesOf("the quick brown fox jumps over the lazy dog");
    // zlib wrapper
    uLongf len = compressBound(text.size());
    Bytes z(len);
    ASSERT_EQ(compress(z.data(), &len, text.data(), text.size()), Z_OK);
    // compress takes the capacity in len and leaves the real length there; without the trim,
    // unused bytes would follow the stream.
    z.resize(len);
    EXPECT_EQ(rvz_gunzippedData(z), text);

    auto gz = rvz_gzippedData(text);
    ASSERT_TRUE(gz);
    // Dropping 5 bytes removes the four length bytes and the last CRC byte. The deflate data is
    // still whole, so the refusal depends on noticing an incomplete trailer.
    Bytes truncated(gz->begin(), gz->end() - 5);
    EXPECT_FALSE(rvz_gunzippedData(truncated));
    Bytes corrupt = *gz;
    // The CRC occupies the bytes from size - 8 to size - 5, so this flips its third byte and
    // leaves the data and the length intact.
    corrupt[corrupt.size() - 6] ^= 0xff;  // the CRC no longer matches
    EXPECT_FALSE(rvz_gunzippedData(corrupt));
    EXPECT_FALSE(rvz_gunzippedData(bytesOf("plain text, not compressed")));
}

TEST(Gzip, TheGzipProgramReadsOursAndWeReadItsOutput) {
    DUDIR_NEED_PROGRAMS("gzip");
    fs::path dir = testsupport::tempDir();
    Bytes input = randomBytes(30000, 3);
    // Joins 30000 incompressible bytes to a long run of one letter, so both kinds of data pass
    // through one member.
    std::string text = textOf(input) + std::string(40000, 'q');
    auto gz = rvz_gzippedData(bytesOf(text));
    ASSERT_TRUE(gz);
    testsupport::writeFile(dir / "ours.gz", textOf(*gz));
    ASSERT_EQ(testsupport::runCommand("gzip -d -k '" + (dir / "ours.gz").string() + "'"), 0);
    EXPECT_EQ(testsupport::readFile(dir / "ours"), text);

    testsupport::writeFile(dir / "theirs", text);
    // By default gzip records the file name in the header, so the reader must also get past an
    // optional field that a plain deflateInit2 member does not carry.
    ASSERT_EQ(testsupport::runCommand("gzip -9 -k '" + (dir / "theirs").string() + "'"), 0);
    auto back = rvz_gunzippedData(bytesOf(testsupport::readFile(dir / "theirs.gz")));
    ASSERT_TRUE(back);
    EXPECT_EQ(textOf(*back), text);
}


// A gzip member of `megabytes` MiB of zeros, made a MiB at a time (the zeros never exist whole).
Bytes zeroBomb(std::size_t megabytes) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes zeros(std::size_t{1} << 20, 0), out(1 << 20);
    Bytes member;
    for (std::size_t i = 0; i < megabytes; ++i) {
        zs.next_in = zeros.data();
        zs.avail_in = static_cast<uInt>(zeros.size());
        const int flush = i + 1 == megabytes ? Z_FINISH : Z_NO_FLUSH;
        int rc;
        // A full output buffer may mean more is pending, so the loop goes round again. Spare room
        // without Z_FINISH means the input was consumed, and the zeros can be offered again; the
        // last block continues until Z_STREAM_END.
        do {
            zs.next_out = out.data();
            zs.avail_out = static_cast<uInt>(out.size());
            rc = deflate(&zs, flush);
            member.insert(member.end(), out.data(), out.data() + (out.size() - zs.avail_out));
        } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    }
    deflateEnd(&zs);
    return member;
}

TEST(Gzip, InflatingStopsAtItsLimit) {
    // 65 MiB from about 65 KB: past the default limit, refused.
    Bytes bomb = zeroBomb(65);
    EXPECT_LT(bomb.size(), 200000u);
    EXPECT_FALSE(rvz_gunzippedData(bomb));
    // The limit itself is allowed, a byte less is not.
    Bytes zeros(100000, 0);
    auto gz = rvz_gzippedData(zeros);
    ASSERT_TRUE(gz);
    EXPECT_EQ(rvz_gunzippedData(*gz, 100000), zeros);
    EXPECT_FALSE(rvz_gunzippedData(*gz, 99999));
    // Zero counts as a real limit, not as a request for no limit.
    EXPECT_FALSE(rvz_gunzippedData(*gz, 0));
}

// zlib failing part-way (an error, or a stream it never finishes) leaves no truncated member behind.
TEST(Gzip, ADeflateThatFailsGivesNothing) {
    struct Case {
        const char* name;
        sdk::DeflateCall call;
    } cases[] = {
        {"error after some output",
         [](z_stream* zs, int) {
             // Keeps the stream's pointers and counters consistent, as if 10 bytes had really been
             // written, before reporting the error. Code that trusted total_out alone would return
             // those 10 bytes as a member.
             if (zs->avail_out > 10) {
                 std::memset(zs->next_out, 0x1f, 10);
                 zs->next_out += 10;
                 zs->avail_out -= 10;
                 zs->total_out += 10;
             }
             return Z_STREAM_ERROR;
         }},
        {"out of memory", [](z_stream*, int) { return Z_MEM_ERROR; }},
        {"data error", [](z_stream*, int) { return Z_DATA_ERROR; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sdk::rvz_setDeflateCallForTesting(c.call);
        EXPECT_FALSE(rvz_gzippedData(bytesOf("some text to compress")));
        // The replacement outlives the call, so it is undone on every pass. The check above is an
        // EXPECT, which lets this line run even when it fails.
        sdk::rvz_setDeflateCallForTesting(nullptr);
    }
    // Succeeds only if passing nullptr brought back a working deflate.
    EXPECT_TRUE(rvz_gzippedData(bytesOf("some text to compress")));
}

}  // namespace
}  // namespace sdktest
