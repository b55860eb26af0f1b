// Hand-built call-frame records, pointers, programs and expressions: the errors and limits the
// libraries never show.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "crashcore/dwarf_cfi.h"
#include "crashcore/task.h"

using namespace rccrash::RVZ::async;

namespace {

constexpr uint64_t kBase = 0x10000;

struct Bytes {
    std::vector<uint8_t> b;
    Bytes& u8(uint64_t v) { b.push_back(static_cast<uint8_t>(v)); return *this; }
    Bytes& u16(uint64_t v) { return u8(v).u8(v >> 8); }
    Bytes& u32(uint64_t v) { return u16(v).u16(v >> 16); }
    Bytes& u64(uint64_t v) { return u32(v).u32(v >> 32); }
    Bytes& uleb(uint64_t v) {
        do { u8((v & 0x7f) | (v >= 0x80 ? 0x80 : 0)); v >>= 7; } while (v);
        return *this;
    }
    Bytes& sleb(int64_t v) {
        for (;;) {
            const uint8_t byte = v & 0x7f;
            v >>= 7;
            if ((v == 0 && !(byte & 0x40)) || (v == -1 && (byte & 0x40))) return u8(byte);
            u8(byte | 0x80);
        }
    }
    Bytes& str(const char* s) { while (*s) u8(static_cast<uint8_t>(*s++)); return u8(0); }
    Bytes& raw(const std::vector<uint8_t>& v) { b.insert(b.end(), v.begin(), v.end()); return *this; }
    void put32(size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i)); }
    uint64_t here() const { return kBase + b.size(); }
};

struct Section {
    rccrash_task task;
    rccrash_async_mobject_t mobj;
    explicit Section(const Bytes& bytes) {
        rccrash_task_synthetic_init(&task);
        rccrash_task_synthetic_add_region(&task, kBase, bytes.b.data(), bytes.b.size());
        rccrash_async_mobject_init(&mobj, &task, kBase, bytes.b.size(), false);
    }
};

// A CIE (32-bit DWARF unless dwarf64): code alignment 1, data alignment -8, return address 16.
size_t cie(Bytes& s, const char* augmentation, uint8_t version, const std::vector<uint8_t>& data,
           const std::vector<uint8_t>& program = {}, bool dwarf64 = false, uint64_t id = 0) {
    const size_t at = s.b.size();
    if (dwarf64) s.u32(0xffffffff).u64(0); else s.u32(0);
    const size_t body = s.b.size();
    if (dwarf64) s.u64(id); else s.u32(id);
    s.u8(version).str(augmentation);
    if (version == 4) s.u8(8).u8(0);
    s.uleb(1).sleb(-8).uleb(16);
    if (augmentation[0] == 'z') s.uleb(data.size()).raw(data);
    s.raw(program);
    const uint64_t length = s.b.size() - body;
    if (dwarf64) for (int i = 0; i < 8; ++i) s.b[at + 4 + i] = static_cast<uint8_t>(length >> (8 * i));
    else s.put32(at, static_cast<uint32_t>(length));
    return at;
}

// An FDE whose addresses are pc-relative signed 4-byte values ("zR" 0x1b), or absolute words
// when `absolute`.
size_t fde(Bytes& s, size_t cie_at, uint64_t start, uint64_t range, bool augmented, bool absolute = false,
           const std::vector<uint8_t>& data = {}, bool dwarf64 = false, bool debug_frame = false) {
    const size_t at = s.b.size();
    if (dwarf64) s.u32(0xffffffff).u64(0); else s.u32(0);
    const size_t body = s.b.size();
    const uint64_t pointer = debug_frame ? cie_at : body - cie_at;
    if (dwarf64) s.u64(pointer); else s.u32(pointer);
    if (absolute) s.u64(start).u64(range);
    else s.u32(static_cast<uint32_t>(start - s.here())).u32(static_cast<uint32_t>(range));
    if (augmented) s.uleb(data.size()).raw(data);
    s.u8(0x0c).uleb(7).uleb(8);  // def_cfa rsp+8
    const uint64_t length = s.b.size() - body;
    if (dwarf64) for (int i = 0; i < 8; ++i) s.b[at + 4 + i] = static_cast<uint8_t>(length >> (8 * i));
    else s.put32(at, static_cast<uint32_t>(length));
    return at;
}

struct RecordCase {
    const char* name;
    std::function<void(Bytes&)> build;
    bool debug_frame;
    uint64_t pc;
    rccrash_error_t expected;
    uint64_t start, end;
};

TEST(DwarfRecords, HandBuiltSectionsFindTheirFdeOrFailAsTheyShould) {
    const std::vector<RecordCase> cases = {
        {"zR pcrel sdata4", [](Bytes& s) { fde(s, cie(s, "zR", 1, {0x1b}), 0x5000, 0x40, true); },
         false, 0x5010, RCCRASH_ERROR_NONE, 0x5000, 0x5040},
        {"the end is not covered", [](Bytes& s) { fde(s, cie(s, "zR", 1, {0x1b}), 0x5000, 0x40, true); },
         false, 0x5040, RCCRASH_ERROR_NOT_FOUND, 0, 0},
        {"a zero length ends the walk",
         [](Bytes& s) {
             const size_t c = cie(s, "zR", 1, {0x1b});
             s.u32(0);
             fde(s, c, 0x5000, 0x40, true);
         },
         false, 0x5010, RCCRASH_ERROR_NOT_FOUND, 0, 0},
        {"no augmentation, absolute words", [](Bytes& s) { fde(s, cie(s, "", 1, {}), 0x6000, 0x10, false, true); },
         false, 0x6000, RCCRASH_ERROR_NONE, 0x6000, 0x6010},
        {"version 3 and 4", [](Bytes& s) {
             fde(s, cie(s, "zR", 3, {0x1b}), 0x5000, 0x10, true);
             fde(s, cie(s, "zR", 4, {0x1b}), 0x6000, 0x10, true);
         }, false, 0x6008, RCCRASH_ERROR_NONE, 0x6000, 0x6010},
        {"version 2", [](Bytes& s) { fde(s, cie(s, "zR", 2, {0x1b}), 0x5000, 0x40, true); }, false, 0x5010,
         RCCRASH_ERROR_INVALID_ARGUMENT, 0, 0},
        {"augmentation without z", [](Bytes& s) { fde(s, cie(s, "eh", 1, {}), 0x5000, 0x40, false); }, false,
         0x5010, RCCRASH_ERROR_NOT_SUPPORTED, 0, 0},
        {"64-bit DWARF", [](Bytes& s) {
             fde(s, cie(s, "zR", 1, {0x1b}, {}, true), 0x7000, 0x20, true, false, {}, true);
         }, false, 0x701f, RCCRASH_ERROR_NONE, 0x7000, 0x7020},
        {"debug_frame ids and absolute CIE offsets", [](Bytes& s) {
             fde(s, cie(s, "", 1, {}, {}, false, 0xffffffff), 0x5000, 0x30, false, true, {}, false, true);
             const size_t c = cie(s, "", 1, {}, {}, false, 0xffffffff);
             fde(s, c, 0x8000, 0x30, false, true, {}, false, true);
         }, true, 0x8000, RCCRASH_ERROR_NONE, 0x8000, 0x8030},
        {"zPLR with an LSDA pointer", [](Bytes& s) {
             // personality: udata4 absolute; LSDA: udata4; FDE pointers: pcrel sdata4.
             fde(s, cie(s, "zPLR", 1, {0x03, 0x44, 0x33, 0x22, 0x11, 0x03, 0x1b}), 0x9000, 0x10, true, false,
                 {0x78, 0x56, 0x34, 0x12});
         }, false, 0x9000, RCCRASH_ERROR_NONE, 0x9000, 0x9010},
    };
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes;
        c.build(bytes);
        Section section(bytes);
        rccrash_async_dwarf_frame_reader_t reader;
        rccrash_async_dwarf_frame_reader_init(&reader, &section.mobj, rccrash_async_byteorder_direct(), true,
                                              c.debug_frame);
        rccrash_async_dwarf_fde_info_t info;
        ASSERT_EQ(rccrash_async_dwarf_frame_reader_find_fde(&reader, 0, c.pc, &info), c.expected);
        if (c.expected != RCCRASH_ERROR_NONE) continue;
        EXPECT_EQ(info.pc_start, c.start);
        EXPECT_EQ(info.pc_end, c.end);
        // The instructions are the FDE's last three bytes (def_cfa rsp+8), after any LSDA data.
        EXPECT_EQ(info.instructions_length, 3u);
        EXPECT_EQ(bytes.b[info.instructions_offset], 0x0c);
        rccrash_async_dwarf_cie_info_t cie_info;
        gnu_ehptr_reader<uint64_t> ptr(rccrash_async_byteorder_direct());
        ASSERT_EQ(rccrash_async_dwarf_cie_info_init<uint64_t>(&cie_info, &section.mobj,
                                                              rccrash_async_byteorder_direct(), &ptr,
                                                              kBase + info.cie_offset),
                  RCCRASH_ERROR_NONE);
        EXPECT_EQ(cie_info.return_address_register, 16u);
        EXPECT_EQ(cie_info.data_alignment_factor, -8);
        if (std::string(c.name).find("zPLR") == 0) {
            EXPECT_EQ(cie_info.eh_augmentation.personality_address, 0x11223344u);
            EXPECT_EQ(cie_info.eh_augmentation.lsda_encoding, 0x03);
        }
    }
}

TEST(DwarfRecords, Leb128ValuesAndLimits) {
    struct Case {
        std::vector<uint8_t> bytes;
        bool is_signed;
        rccrash_error_t expected;
        int64_t value;
        uint64_t size;
    };
    const std::vector<Case> cases = {
        {{0xe5, 0x8e, 0x26}, false, RCCRASH_ERROR_NONE, 624485, 3},
        {{0x7f}, true, RCCRASH_ERROR_NONE, -1, 1},
        {{0x80, 0x7f}, true, RCCRASH_ERROR_NONE, -128, 2},
        {{0x3f}, true, RCCRASH_ERROR_NONE, 63, 1},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, false, RCCRASH_ERROR_NONE, -1, 10},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, false, RCCRASH_ERROR_NOT_SUPPORTED, 0, 0},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, true, RCCRASH_ERROR_NOT_SUPPORTED, 0, 0},
        {{0x80, 0x80}, false, RCCRASH_ERROR_INVALID_ARGUMENT, 0, 0},
    };
    for (const Case& c : cases) {
        Bytes b;
        b.raw(c.bytes);
        Section s(b);
        uint64_t size = 0;
        int64_t value = 0;
        rccrash_error_t err;
        if (c.is_signed) {
            err = rccrash_async_dwarf_read_sleb128(&s.mobj, kBase, 0, &value, &size);
        } else {
            uint64_t u = 0;
            err = rccrash_async_dwarf_read_uleb128(&s.mobj, kBase, 0, &u, &size);
            value = static_cast<int64_t>(u);
        }
        EXPECT_EQ(err, c.expected) << c.bytes.size();
        if (err == RCCRASH_ERROR_NONE) {
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(size, c.size);
        }
    }
}

TEST(DwarfRecords, PointerEncodings) {
    struct Case {
        uint8_t encoding;
        std::vector<uint8_t> bytes;  // at kBase + 8
        rccrash_error_t expected;
        uint64_t value;
        uint64_t size;
    };
    const uint64_t at = kBase + 8;
    const std::vector<Case> cases = {
        {0x00, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}, RCCRASH_ERROR_NONE, 0x1122334455667788, 8},
        {0x1b, {0xf8, 0xff, 0xff, 0xff}, RCCRASH_ERROR_NONE, at - 8, 4},
        {0x02, {0xfe, 0xff}, RCCRASH_ERROR_NONE, 0xfffe, 2},
        {0x0a, {0xfe, 0xff}, RCCRASH_ERROR_NONE, static_cast<uint64_t>(-2), 2},
        {0x03, {1, 2, 3, 4}, RCCRASH_ERROR_NONE, 0x04030201, 4},
        {0x04, {1, 0, 0, 0, 0, 0, 0, 0x80}, RCCRASH_ERROR_NONE, 0x8000000000000001, 8},
        {0x01, {0xe5, 0x8e, 0x26}, RCCRASH_ERROR_NONE, 624485, 3},
        {0x09, {0x7f}, RCCRASH_ERROR_NONE, static_cast<uint64_t>(-1), 1},
        // Indirect: the word at kBase (see below) is the value.
        {0x80 | 0x03, {0x00, 0x00, 0x01, 0x00}, RCCRASH_ERROR_NONE, 0xabcdef, 4},
        {0xff, {0}, RCCRASH_ERROR_NOT_FOUND, 0, 0},
        {0x50, {0}, RCCRASH_ERROR_NOT_SUPPORTED, 0, 0},
        {0x23, {0}, RCCRASH_ERROR_NOT_SUPPORTED, 0, 0},
        {0x05, {0}, RCCRASH_ERROR_NOT_SUPPORTED, 0, 0},
        {0x0d, {0}, RCCRASH_ERROR_NOT_SUPPORTED, 0, 0},
        {0x03, {1, 2}, RCCRASH_ERROR_INVALID_ARGUMENT, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.encoding));
        Bytes b;
        b.u64(0xabcdef).raw(c.bytes);
        Section s(b);
        gnu_ehptr_reader<uint64_t> reader(rccrash_async_byteorder_direct());
        uint64_t value = 0, size = 0;
        // The indirect case points at kBase itself.
        ASSERT_EQ(reader.read(&s.mobj, at, 0, c.encoding, &value, &size), c.expected);
        if (c.expected != RCCRASH_ERROR_NONE) continue;
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(size, c.size);
    }
}

}  // namespace
