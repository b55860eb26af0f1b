// The crash report encoder, checked against protobuf-c's decoder on a message with a field of
// every type it writes.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "crashcore/writer.h"
#include "encoder_types.pb-c.h"

namespace {

// The bytes `write` sends through a writer output on a memory file, and checks that the size it
// reports is what it wrote.
std::string encode(const std::function<size_t(rccrash_writer_output_t*)>& write) {
    // The memory file gives the writer a real descriptor whose contents can be read back
    // afterwards. The limit of 0 leaves the output uncapped here, unlike the 4 used in the
    // refused-writes test.
    const int fd = memfd_create("encoder", 0);
    rccrash_async_file_t file;
    rccrash_async_file_init(&file, fd, 0);
    rccrash_writer_output_t out = {&file, false};
    // With a null output nothing is written and the call only returns the size. `write` therefore
    // runs twice and must produce the same encoding each time, since both sizes are compared with
    // the file below.
    const size_t counted = write(nullptr);
    const size_t reported = write(&out);
    // The async file buffers its writes, so it has to be flushed before the descriptor's length is
    // measured; otherwise the tail would be missing from the bytes.
    EXPECT_TRUE(rccrash_async_file_flush(&file));
    std::string bytes(static_cast<size_t>(lseek(fd, 0, SEEK_END)), '\0');
    // Reading at an explicit offset 0 is needed because the descriptor's position is at the end
    // after writing and seeking.
    EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    close(fd);
    EXPECT_EQ(counted, bytes.size());
    EXPECT_EQ(reported, bytes.size());
    return bytes;
}

std::string hex(const std::string& bytes) {
    std::string s;
    char b[4];
    // Going through unsigned char keeps bytes from 0x80 up positive. A signed char holding 0xc3
    // would widen to ffffffc3 and be cut to three digits by the small buffer.
    for (unsigned char c : bytes) {
        snprintf(b, sizeof(b), "%02x", c);
        s += b;
    }
    return s;
}

// Builds a writer for one scalar field. The closure holds its own copy of the value, so the
// pointer passed to the encoder stays valid for both passes of encode(). T must have the width the
// encoder reads for `type`, which is why the cases name it explicitly.
template <typename T>
std::function<size_t(rccrash_writer_output_t*)> field(uint32_t number, rccrash_proto_type_t type, T value) {
    return [=](rccrash_writer_output_t* out) { return rccrash_writer_pack(out, number, type, &value); };
}

// Owns one unpacked message for the length of a scope. `message` is null when protobuf-c rejects
// the bytes, so it must be tested before use.
struct Decoded {
    Enctest__AllTypes* message;
    explicit Decoded(const std::string& bytes)
        : message(enctest__all_types__unpack(nullptr, bytes.size(),
                                             reinterpret_cast<const uint8_t*>(bytes.data()))) {}
    ~Decoded() {
        if (message) enctest__all_types__free_unpacked(message, nullptr);
    }
};

// Each case is checked two ways: its bytes against a literal encoding where one is given, and its
// value through protobuf-c, so an encoder mistake can't be hidden by a matching mistake in the
// test.
TEST(EncoderTest, EveryFieldTypeDecodesToItsValue) {
    struct Case {
        const char* what;
        std::function<size_t(rccrash_writer_output_t*)> write;
        std::function<bool(const Enctest__AllTypes&)> check;
        const char* bytes;  // the exact encoding, when it matters
    };
    // A key is the field number shifted left by 3, plus the wire type. Field 9 as a varint is 72,
    // or 48 in hex, and 128 follows as 80 01, low seven bits first. Field 15 is the last whose key
    // fits one byte: as a string it is 7a, while field 16 as bytes is 130, written 82 01.
    const Case cases[] = {
        {"uint64 0", field<uint64_t>(9, RCCRASH_PROTO_UINT64, 0),
         [](auto& m) { return m.has_u64 && m.u64 == 0; }, "4800"},
        {"uint64 127", field<uint64_t>(9, RCCRASH_PROTO_UINT64, 127), [](auto& m) { return m.u64 == 127; },
         "487f"},
        {"uint64 128", field<uint64_t>(9, RCCRASH_PROTO_UINT64, 128), [](auto& m) { return m.u64 == 128; },
         "488001"},
        {"uint64 2^32-1", field<uint64_t>(9, RCCRASH_PROTO_UINT64, 0xffffffffu),
         [](auto& m) { return m.u64 == 0xffffffffu; }, nullptr},
        {"uint64 max", field<uint64_t>(9, RCCRASH_PROTO_UINT64, UINT64_MAX),
         [](auto& m) { return m.u64 == UINT64_MAX; }, "48ffffffffffffffffff01"},
        {"int32 -1 in ten bytes", field<int32_t>(1, RCCRASH_PROTO_INT32, -1),
         [](auto& m) { return m.i32 == -1; }, "08ffffffffffffffffff01"},
        {"int32 300", field<int32_t>(1, RCCRASH_PROTO_INT32, 300), [](auto& m) { return m.i32 == 300; },
         "08ac02"},
        {"sint32 -1 zig-zag", field<int32_t>(2, RCCRASH_PROTO_SINT32, -1),
         [](auto& m) { return m.s32 == -1; }, "1001"},
        {"sint32 min", field<int32_t>(2, RCCRASH_PROTO_SINT32, INT32_MIN),
         [](auto& m) { return m.s32 == INT32_MIN; }, nullptr},
        {"sint64 -2", field<int64_t>(5, RCCRASH_PROTO_SINT64, -2), [](auto& m) { return m.s64 == -2; },
         "2803"},
        {"sint64 max", field<int64_t>(5, RCCRASH_PROTO_SINT64, INT64_MAX),
         [](auto& m) { return m.s64 == INT64_MAX; }, nullptr},
        {"int64 -5", field<int64_t>(4, RCCRASH_PROTO_INT64, -5), [](auto& m) { return m.i64 == -5; },
         nullptr},
        {"sfixed32", field<int32_t>(3, RCCRASH_PROTO_SFIXED32, -2), [](auto& m) { return m.sf32 == -2; },
         "1dfeffffff"},
        {"fixed32", field<uint32_t>(8, RCCRASH_PROTO_FIXED32, 0x01020304u),
         [](auto& m) { return m.f32 == 0x01020304u; }, "4504030201"},
        {"sfixed64", field<int64_t>(6, RCCRASH_PROTO_SFIXED64, -3), [](auto& m) { return m.sf64 == -3; },
         nullptr},
        {"fixed64", field<uint64_t>(10, RCCRASH_PROTO_FIXED64, 0x0102030405060708ull),
         [](auto& m) { return m.f64 == 0x0102030405060708ull; }, "510807060504030201"},
        {"float", field<float>(11, RCCRASH_PROTO_FLOAT, 1.5f), [](auto& m) { return m.fl == 1.5f; }, nullptr},
        {"double", field<double>(12, RCCRASH_PROTO_DOUBLE, -0.25), [](auto& m) { return m.db == -0.25; },
         nullptr},
        {"uint32", field<uint32_t>(7, RCCRASH_PROTO_UINT32, 0xffffffffu),
         [](auto& m) { return m.u32 == 0xffffffffu; }, "38ffffffff0f"},
        {"bool true", field<bool>(13, RCCRASH_PROTO_BOOL, true), [](auto& m) { return m.has_b && m.b; },
         "6801"},
        {"bool false", field<bool>(13, RCCRASH_PROTO_BOOL, false), [](auto& m) { return m.has_b && !m.b; },
         "6800"},
        {"enum", field<uint32_t>(14, RCCRASH_PROTO_ENUM, 300),
         [](auto& m) { return m.e == ENCTEST__KIND__BIG; }, nullptr},
        {"empty string", [](auto* out) { return rccrash_writer_pack(out, 15, RCCRASH_PROTO_STRING, ""); },
         [](auto& m) { return m.s && std::string(m.s).empty(); }, "7a00"},
        {"string", [](auto* out) { return rccrash_writer_pack(out, 15, RCCRASH_PROTO_STRING, "h\xc3\xa9"); },
         [](auto& m) { return m.s && std::string(m.s) == "h\xc3\xa9"; }, "7a0368c3a9"},
        {"bytes with a NUL",
         [](auto* out) {
             // The length travels beside the pointer, so the zero in the middle is data and does
             // not end the value as it would in a string.
             static const char data[] = {'a', 0, 'b'};
             rccrash_proto_bytes_t b = {3, data};
             return rccrash_writer_pack(out, 16, RCCRASH_PROTO_BYTES, &b);
         },
         [](auto& m) { return m.has_by && m.by.len == 3 && m.by.data[1] == 0 && m.by.data[2] == 'b'; },
         "820103610062"},
        {"message: key, caller's size, then the body",
         [](auto* out) {
             uint32_t a = 5;
             // The size must be known before the body is written, so the body is first packed to a
             // null output. Here it is 2, for 08 05.
             const uint32_t size =
                 static_cast<uint32_t>(rccrash_writer_pack(nullptr, 1, RCCRASH_PROTO_UINT32, &a));
             // Packing a message writes just its key and length, 8a 01 02, and returns 3. The
             // body's 2 bytes are packed separately and added, giving the 5 that encode() finds in
             // the file.
             size_t n = rccrash_writer_pack(out, 17, RCCRASH_PROTO_MESSAGE, &size);
             return n + rccrash_writer_pack(out, 1, RCCRASH_PROTO_UINT32, &a);
         },
         [](auto& m) { return m.m && m.m->has_a && m.m->a == 5; }, "8a01020805"},
        {"the highest field number", field<uint64_t>(536870911, RCCRASH_PROTO_UINT64, 9),
         [](auto& m) { return m.has_far && m.far == 9; }, "f8ffffff0f09"},
    };
    for (const auto& c : cases) {
        const std::string bytes = encode(c.write);
        if (c.bytes) {
            EXPECT_EQ(hex(bytes), c.bytes) << c.what;
        }
        Decoded d(bytes);
        // This has to be an ASSERT, because the check below dereferences the message. A failure
        // ends the test, so later cases are not run.
        ASSERT_TRUE(d.message) << c.what << ": " << hex(bytes);
        EXPECT_TRUE(c.check(*d.message)) << c.what << ": " << hex(bytes);
    }
}

TEST(EncoderTest, FieldNumbersFromTwoToTheTwentyNinthTakeSixtyFourBitKeys) {
    // Field 2^29 shifted left by 3 is 2^32, which a 32-bit key would truncate to 0. The number is
    // past protobuf's highest field number, so the bytes are compared but not decoded.
    const std::string bytes = encode(field<bool>(1u << 29, RCCRASH_PROTO_BOOL, true));
    EXPECT_EQ(hex(bytes), "808080801001");  // key 2^32 in five bytes, then the value
    // A 64-bit value needs at most ten groups of seven bits. Zero still takes one byte.
    uint8_t buf[10];
    EXPECT_EQ(rccrash_writer_encode_varint64(UINT64_MAX, buf), 10u);
    EXPECT_EQ(rccrash_writer_encode_varint64(0, buf), 1u);
}

TEST(EncoderTest, RefusedWritesAreStickyAndCounted) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    rccrash_async_file_t file;
    rccrash_async_file_init(&file, fds[1], 4);
    rccrash_writer_output_t out = {&file, false};
    uint64_t v = 1;
    // The file is limited to 4 bytes and this field uses two of them, 08 01.
    EXPECT_EQ(rccrash_writer_pack(&out, 1, RCCRASH_PROTO_UINT64, &v), 2u);
    EXPECT_FALSE(out.failed);
    // The return value is the full encoded size, key, length and 8 characters, even though just
    // the first two bytes fit.
    EXPECT_EQ(rccrash_writer_pack(&out, 15, RCCRASH_PROTO_STRING, "too long"), 10u);
    EXPECT_TRUE(out.failed);
    // A later small write that would fit is refused too: the output is already broken.
    EXPECT_EQ(rccrash_writer_pack(&out, 1, RCCRASH_PROTO_UINT64, &v), 2u);
    EXPECT_EQ(file.total_bytes, 4u);  // the key and length fitted; nothing after them
    close(fds[0]);
    close(fds[1]);
}

// The output is null, so the type has to be rejected in the counting pass too. The empty pattern
// accepts whatever the dying process prints.
TEST(EncoderDeathTest, UnknownFieldTypeStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    uint64_t v = 0;
    EXPECT_DEATH(rccrash_writer_pack(nullptr, 1, 17, &v), "");
}

}  // namespace
