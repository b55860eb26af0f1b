// Hand-built call-frame records, pointers, programs and expressions: the errors and limits the
// libraries never show.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "crashcore/dwarf_cfi.h"
#include "crashcore/task.h"

using namespace rccrash::RVZ::async;

namespace {

// Address at which each test maps its bytes in the synthetic task. It is not zero, so an offset
// within the section and an address never agree by accident: offset 0x19 is address 0x10019.
constexpr uint64_t kBase = 0x10000;

// Little-endian byte writer. The appending calls return the object so that fields can be chained
// in section order. u8 keeps only the low byte, which lets the wider writers pass a shifted value
// without masking it.
struct Bytes {
    std::vector<uint8_t> b;
    Bytes& u8(uint64_t v) { b.push_back(static_cast<uint8_t>(v)); return *this; }
    Bytes& u16(uint64_t v) { return u8(v).u8(v >> 8); }
    Bytes& u32(uint64_t v) { return u16(v).u16(v >> 16); }
    Bytes& u64(uint64_t v) { return u32(v).u32(v >> 32); }
    // Emits seven bits at a time, lowest first, with 0x80 set while more follow. The test comes
    // after the write, so zero still produces one byte; 624485 produces e5 8e 26.
    Bytes& uleb(uint64_t v) {
        do { u8((v & 0x7f) | (v >= 0x80 ? 0x80 : 0)); v >>= 7; } while (v);
        return *this;
    }
    // Stops only when the rest is pure sign and bit 0x40 of the last byte agrees with it. So -8 is
    // the single byte 0x78, while 64 needs c0 00: 0x40 alone would be read back as -64. The right
    // shift has to keep the sign for negative values to end.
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
    // Overwrites four bytes that were already appended. It does not grow the vector, so the
    // placeholder at `at` must exist first.
    void put32(size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i)); }
    // Address of the next byte to be appended. Taken inside the argument of a write, it is the
    // address of the field being written, which is what a pc-relative value is measured from.
    uint64_t here() const { return kBase + b.size(); }
};

// Synthetic task with the bytes mapped at kBase, and a memory object over exactly that range, so a
// read past the last byte runs out of bounds. The object is initialised from the task, so the
// region has to be added first.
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
    // Offset of the length field. It is returned so that fde can point back to this record.
    const size_t at = s.b.size();
    // The length is unknown until the body is written, so a zero placeholder goes first. In 64-bit
    // DWARF the escape 0xffffffff precedes an eight-byte length.
    if (dwarf64) s.u32(0xffffffff).u64(0); else s.u32(0);
    // The length counts from here, after the length field itself. A version 1 "zR" record with one
    // data byte and no program has length 13 and occupies 17 bytes.
    const size_t body = s.b.size();
    if (dwarf64) s.u64(id); else s.u32(id);
    s.u8(version).str(augmentation);
    // Version 4 adds an address size and a segment selector size before the alignment factors.
    if (version == 4) s.u8(8).u8(0);
    // Version 1 stores the return address register as a plain byte and later versions as ULEB128.
    // 16 is below 128, so one encoding serves both.
    s.uleb(1).sleb(-8).uleb(16);
    // Augmentation data has a length prefix and exists only after a leading 'z'; for other strings
    // `data` is not written.
    if (augmentation[0] == 'z') s.uleb(data.size()).raw(data);
    s.raw(program);
    const uint64_t length = s.b.size() - body;
    // The eight-byte length starts four bytes in, after the escape.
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
    // In .eh_frame the CIE pointer is the distance back from this field; in .debug_frame it is the
    // CIE's offset in the section. With a 17-byte CIE at offset 0, the field is at 21 and the
    // .eh_frame form stores 21.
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

// One section and one lookup in it. `start` and `end` bound the half-open range of the FDE and are
// compared only when the lookup should succeed.
struct RecordCase {
    const char* name;
    std::function<void(Bytes&)> build;
    bool debug_frame;
    uint64_t pc;
    rccrash_error_t expected;
    uint64_t start, end;
};

// Builds each section, looks up one pc and, on success, follows the result to the instructions and
// back to the CIE. The cases differ in the record format and in where the pc falls relative to the
// range.
TEST(DwarfRecords, HandBuiltSectionsFindTheirFdeOrFailAsTheyShould) {
    const std::vector<RecordCase> cases = {
        {"zR pcrel sdata4", [](Bytes& s) { fde(s, cie(s, "zR", 1, {0x1b}), 0x5000, 0x40, true); },
         false, 0x5010, RCCRASH_ERROR_NONE, 0x5000, 0x5040},
        {"the end is not covered", [](Bytes& s) { fde(s, cie(s, "zR", 1, {0x1b}), 0x5000, 0x40, true); },
         false, 0x5040, RCCRASH_ERROR_NOT_FOUND, 0, 0},
        {"a zero length ends the walk",
         [](Bytes& s) {
             // The CIE offset is kept because the terminator must come between the two records.
             // The FDE behind it does cover 0x5010, so finding it would mean the walk had not
             // stopped.
             const size_t c = cie(s, "zR", 1, {0x1b});
             s.u32(0);
             fde(s, c, 0x5000, 0x40, true);
         },
         false, 0x5010, RCCRASH_ERROR_NOT_FOUND, 0, 0},
        {"no augmentation, absolute words", [](Bytes& s) { fde(s, cie(s, "", 1, {}), 0x6000, 0x10, false, true); },
         false, 0x6000, RCCRASH_ERROR_NONE, 0x6000, 0x6010},
        {"version 3 and 4", [](Bytes& s) {
             // The pc belongs to the second pair, so the version 3 records have to be read and
             // passed before the version 4 header is reached.
             fde(s, cie(s, "zR", 3, {0x1b}), 0x5000, 0x10, true);
             fde(s, cie(s, "zR", 4, {0x1b}), 0x6000, 0x10, true);
         }, false, 0x6008, RCCRASH_ERROR_NONE, 0x6000, 0x6010},
        {"version 2", [](Bytes& s) { fde(s, cie(s, "zR", 2, {0x1b}), 0x5000, 0x40, true); }, false, 0x5010,
         RCCRASH_ERROR_INVALID_ARGUMENT, 0, 0},
        {"augmentation without z", [](Bytes& s) { fde(s, cie(s, "eh", 1, {}), 0x5000, 0x40, false); }, false,
         0x5010, RCCRASH_ERROR_NOT_SUPPORTED, 0, 0},
        {"64-bit DWARF", [](Bytes& s) {
             // 0x701f is the last address in the range, the counterpart of the case above where
             // the end itself is not covered.
             fde(s, cie(s, "zR", 1, {0x1b}, {}, true), 0x7000, 0x20, true, false, {}, true);
         }, false, 0x701f, RCCRASH_ERROR_NONE, 0x7000, 0x7020},
        {"debug_frame ids and absolute CIE offsets", [](Bytes& s) {
             // The first pair moves the second CIE away from offset 0. That CIE sits at 40, so its
             // FDE stores 40, where the self-relative form would store 17; a reader that confused
             // the two forms would miss it.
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
        // A mismatch ends the whole test, since the checks below read `info`, which is meaningful
        // only after a successful lookup.
        ASSERT_EQ(rccrash_async_dwarf_frame_reader_find_fde(&reader, 0, c.pc, &info), c.expected);
        if (c.expected != RCCRASH_ERROR_NONE) continue;
        EXPECT_EQ(info.pc_start, c.start);
        EXPECT_EQ(info.pc_end, c.end);
        // The instructions are the FDE's last three bytes (def_cfa rsp+8), after any LSDA data.
        EXPECT_EQ(info.instructions_length, 3u);
        // The instruction offset counts from the start of the section, so it indexes the bytes
        // directly; the CIE offset below has the same origin and needs kBase added to become an
        // address.
        EXPECT_EQ(bytes.b[info.instructions_offset], 0x0c);
        rccrash_async_dwarf_cie_info_t cie_info;
        // The CIE parser takes a pointer reader because a 'P' augmentation holds an encoded
        // personality pointer.
        gnu_ehptr_reader<uint64_t> ptr(rccrash_async_byteorder_direct());
        ASSERT_EQ(rccrash_async_dwarf_cie_info_init<uint64_t>(&cie_info, &section.mobj,
                                                              rccrash_async_byteorder_direct(), &ptr,
                                                              kBase + info.cie_offset),
                  RCCRASH_ERROR_NONE);
        EXPECT_EQ(cie_info.return_address_register, 16u);
        EXPECT_EQ(cie_info.data_alignment_factor, -8);
        // Only this case carries a personality. Its bytes 44 33 22 11 follow their encoding byte
        // and read as 0x11223344; the next byte is the LSDA encoding.
        if (std::string(c.name).find("zPLR") == 0) {
            EXPECT_EQ(cie_info.eh_augmentation.personality_address, 0x11223344u);
            EXPECT_EQ(cie_info.eh_augmentation.lsda_encoding, 0x03);
        }
    }
}

// Covers sign extension, the 64-bit limit and truncated input. The two failures differ: eleven
// bytes exceed 64 bits even with all payload bits zero and are not supported, while input that
// ends on a continuation bit is invalid.
TEST(DwarfRecords, Leb128ValuesAndLimits) {
    struct Case {
        std::vector<uint8_t> bytes;
        bool is_signed;
        rccrash_error_t expected;
        // Signed for both kinds of read, so the largest unsigned value, nine ff bytes and 01, is
        // written as -1.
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

// The low four bits of an encoding choose the format, the next three what the value is relative
// to, and 0x80 an extra load; 0xff means no pointer. The same bytes fe ff give 0xfffe as udata2
// and -2 as sdata2.
TEST(DwarfRecords, PointerEncodings) {
    struct Case {
        uint8_t encoding;
        std::vector<uint8_t> bytes;  // at kBase + 8
        rccrash_error_t expected;
        uint64_t value;
        // Bytes taken by the encoded field. For the indirect case that is 4, not the eight bytes
        // of the word it leads to.
        uint64_t size;
    };
    // Address of the encoded field, just after the leading word. A pc-relative -8 therefore lands
    // on kBase.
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
        // Cast so that the trace prints a number; a uint8_t would print as a character.
        SCOPED_TRACE(static_cast<int>(c.encoding));
        Bytes b;
        // The leading word is the target of the indirect case, whose field 00 00 01 00 is the
        // address 0x10000.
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

using State = dwarf_cfa_state<uint64_t, int64_t>;

// Same factors as the CIEs built above. Code alignment 1 makes advances count bytes, and data
// alignment -8 turns a saved-register operand of 1 into CFA - 8. The other fields are zero.
rccrash_async_dwarf_cie_info_t plainCie() {
    rccrash_async_dwarf_cie_info_t cie{};
    cie.version = 1;
    cie.code_alignment_factor = 1;
    cie.data_alignment_factor = -8;
    cie.return_address_register = 16;
    return cie;
}

// Runs the program as if its function began at 0x1000, so pc 0x1003 is three bytes in; pc 0 runs
// it to the end. The state belongs to the caller and is not reset, so a second call continues from
// the rules of the first.
rccrash_error_t runProgram(State* state, const std::vector<uint8_t>& program, uint64_t pc) {
    Bytes b;
    b.raw(program);
    Section s(b);
    const rccrash_async_dwarf_cie_info_t cie = plainCie();
    return state->eval_program(&s.mobj, pc, 0x1000, &cie, nullptr, rccrash_async_byteorder_direct(), kBase, 0,
                               program.size());
}

// In these programs 0x0c sets the CFA register and offset, 0x0e only the offset, and 0x44 advances
// by 4. After an advance from 0x1000 to 0x1004, a lookup at 0x1003 keeps offset 8 and one at
// 0x1004 takes 16.
TEST(DwarfProgram, HandBuiltProgramsStopAtPcAndKeepTheirLimits) {
    struct Case {
        const char* name;
        std::vector<uint8_t> program;
        uint64_t pc;
        rccrash_error_t expected;
        uint64_t cfa_offset;  // checked when the program succeeds with a register CFA
    };
    // A valid CFA comes first, so only the depth of remembered rows can make this program fail.
    std::vector<uint8_t> sevenRemembers = {0x0c, 7, 8};
    for (int i = 0; i < 7; ++i) sevenRemembers.push_back(0x0a);
    std::vector<uint8_t> manyRules;
    // Each rule names a different register, so none replaces another. The extended opcode is
    // needed because the short form has six bits for the register; numbers up to 100 still fit one
    // ULEB128 byte.
    for (int r = 0; r < 101; ++r) manyRules.insert(manyRules.end(), {0x05, static_cast<uint8_t>(r), 1});
    const std::vector<Case> cases = {
        {"an advance past pc stops", {0x0c, 7, 8, 0x44, 0x0e, 16}, 0x1003, RCCRASH_ERROR_NONE, 8},
        {"pc at the new location still applies", {0x0c, 7, 8, 0x44, 0x0e, 16}, 0x1004, RCCRASH_ERROR_NONE, 16},
        {"pc 0 runs everything", {0x0c, 7, 8, 0x7f, 0x0e, 24}, 0, RCCRASH_ERROR_NONE, 24},
        {"def_cfa_offset with no CFA", {0x0e, 16}, 0x1000, RCCRASH_ERROR_INVALID_ARGUMENT, 0},
        {"remembered rows, before the restore", {0x0c, 7, 8, 0x0a, 0x0e, 32, 0x44, 0x0b}, 0x1002,
         RCCRASH_ERROR_NONE, 32},
        {"remembered rows, after the restore", {0x0c, 7, 8, 0x0a, 0x0e, 32, 0x44, 0x0b}, 0x1004,
         RCCRASH_ERROR_NONE, 8},
        {"a seventh remember_state", sevenRemembers, 0x1000, RCCRASH_ERROR_NO_MEMORY, 0},
        {"restore_state with nothing remembered", {0x0c, 7, 8, 0x0b}, 0x1000, RCCRASH_ERROR_INVALID_ARGUMENT, 0},
        {"more rules than the pool holds", manyRules, 0x1000, RCCRASH_ERROR_NO_MEMORY, 0},
        {"GNU_args_size is accepted", {0x0c, 7, 8, 0x2e, 0x10, 0x0e, 16}, 0x1000, RCCRASH_ERROR_NONE, 16},
        {"an opcode we do not know", {0x0c, 7, 8, 0x17}, 0x1000, RCCRASH_ERROR_NOT_SUPPORTED, 0},
        // A block whose length runs past the program is malformed: its bytes are never run as
        // call-frame opcodes.
        {"def_cfa_expression past the end", {0x0f, 10, 0x0c, 7}, 0x1000, RCCRASH_ERROR_INVALID_ARGUMENT, 0},
        {"expression past the end", {0x10, 6, 10, 0x0c, 7}, 0x1000, RCCRASH_ERROR_INVALID_ARGUMENT, 0},
        {"an operand past the end", {0x0c, 7}, 0x1000, RCCRASH_ERROR_INVALID_ARGUMENT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new state for each case, since rules and remembered rows would otherwise carry over.
        State state;
        ASSERT_EQ(runProgram(&state, c.program, c.pc), c.expected);
        if (c.expected != RCCRASH_ERROR_NONE) continue;
        EXPECT_EQ(state.get_cfa_rule().kind, RCCRASH_DWARF_CFA_RULE_REGISTER_OFFSET);
        EXPECT_EQ(state.get_cfa_rule().reg, 7u);
        EXPECT_EQ(state.get_cfa_rule().offset, c.cfa_offset);
    }
}

// The rules already in the state when a program starts are the ones a restore returns to. Running
// the CIE program and then the FDE program on one state is therefore part of the test.
TEST(DwarfProgram, RestoreGoesBackToTheCieRules) {
    State state;
    // The CIE saves rbx (3); the FDE saves rbx and rbp (6) elsewhere, then restores both.
    ASSERT_EQ(runProgram(&state, {0x0c, 7, 8, 0x83, 2}, 0), RCCRASH_ERROR_NONE);
    // Puts rbx at CFA - 32 and rbp at CFA - 24, advances one byte and restores both. pc 0 is
    // needed to run past the advance.
    ASSERT_EQ(runProgram(&state, {0x83, 4, 0x86, 3, 0x41, 0xc3, 0xc6}, 0), RCCRASH_ERROR_NONE);
    rccrash_dwarf_cfa_reg_rule_t kind;
    uint64_t value;
    ASSERT_TRUE(state.get_register_rule(3, &kind, &value));
    // The rule value is a signed offset in an unsigned word: operand 2 times -8 is -16, the CIE's
    // rule.
    EXPECT_EQ(static_cast<int64_t>(value), -16);
    // The CIE had no rule for rbp, so restoring it removes the rule instead of leaving CFA - 24 in
    // place.
    EXPECT_FALSE(state.get_register_rule(6, &kind, &value));
    EXPECT_EQ(state.rule_count(), 1u);
}

// Each expression runs against its own register state, and its result is the top of the stack at
// the end. Errors have to be told apart: malformed input, an unsupported operation, and a register
// or memory word that has no value.
TEST(DwarfExpression, StackMachineValuesAndErrors) {
    rccrash_async_thread_state_t regs;
    rccrash_async_thread_state_init(&regs, RCCRASH_THREAD_STATE_X86_64);
    // The only register given a value. A base on register 7 works, while register 0 exists but has
    // nothing to read.
    rccrash_async_thread_state_set_reg(&regs, RCCRASH_X86_64_RSP, 0x7000);
    rccrash_async_thread_state_t arm;
    rccrash_async_thread_state_init(&arm, RCCRASH_THREAD_STATE_ARM64);
    // DWARF register 31 is sp on arm64, so the highest breg opcode can be tested here.
    rccrash_async_thread_state_set_reg(&arm, RCCRASH_ARM64_SP, 0x9000);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const rccrash_async_thread_state_t* state;
        rccrash_error_t expected;
        uint64_t value;
    };
    // 101 lit1 opcodes with nothing popped, to overflow the evaluation stack.
    std::vector<uint8_t> pushes(101, 0x31);
    // Branch operands count from the byte after the operand. In the self-skip that is 4, and -3
    // leads back to 1. In the countdown, the bra ends at 5 and goes to 8, the forward skip goes
    // from 8 to 13, exactly the end, and the last skip goes from 13 by -12 to the dup at 1.
    const std::vector<Case> cases = {
        {"lit1 lit0 div", {0x31, 0x30, 0x1b}, &regs, RCCRASH_ERROR_INVALID_ARGUMENT, 0},
        {"lit1 lit0 mod", {0x31, 0x30, 0x1d}, &regs, RCCRASH_ERROR_INVALID_ARGUMENT, 0},
        {"breg7 +8", {0x77, 8}, &regs, RCCRASH_ERROR_NONE, 0x7008},
        {"breg31 +8 on arm64", {0x8f, 8}, &arm, RCCRASH_ERROR_NONE, 0x9008},
        {"breg16 names no x86-64 register", {0x80, 0}, &regs, RCCRASH_ERROR_NOT_SUPPORTED, 0},
        {"breg0 of a register with no value", {0x70, 0}, &regs, RCCRASH_ERROR_NOT_FOUND, 0},
        {"an empty stack at the end", {0x31, 0x13}, &regs, RCCRASH_ERROR_INVALID_ARGUMENT, 0},
        {"101 pushes", pushes, &regs, RCCRASH_ERROR_INTERNAL, 0},
        {"a branch out of the expression", {0x31, 0x28, 0x10, 0x00}, &regs, RCCRASH_ERROR_INVALID_ARGUMENT, 0},
        {"skip over a literal", {0x2f, 0x01, 0x00, 0x35, 0x32}, &regs, RCCRASH_ERROR_NONE, 2},
        // A skip back onto itself would run for ever: the evaluation gives up as malformed.
        {"a skip to itself", {0x31, 0x2f, 0xfd, 0xff}, &regs, RCCRASH_ERROR_INVALID_ARGUMENT, 0},
        // A loop that ends is evaluated: 5 counted down (dup; bra to the body while non-zero, else
        // skip to the end; body: lit1 minus, skip back to the dup), leaving 0.
        {"a loop that counts down",
         {0x35, 0x12, 0x28, 0x03, 0x00, 0x2f, 0x05, 0x00, 0x31, 0x1c, 0x2f, 0xf4, 0xff}, &regs, RCCRASH_ERROR_NONE, 0},
        {"const2s sign-extends", {0x0b, 0xfe, 0xff}, &regs, RCCRASH_ERROR_NONE, static_cast<uint64_t>(-2)},
        {"shra keeps the sign", {0x0b, 0xf0, 0xff, 0x32, 0x26}, &regs, RCCRASH_ERROR_NONE,
         static_cast<uint64_t>(-4)},
        {"lt compares unsigned", {0x0b, 0xff, 0xff, 0x31, 0x2d}, &regs, RCCRASH_ERROR_NONE, 0},
        {"pick beyond the stack", {0x31, 0x15, 0x01}, &regs, RCCRASH_ERROR_INVALID_ARGUMENT, 0},
        {"rot: the top becomes the third", {0x31, 0x32, 0x33, 0x17, 0x13, 0x13}, &regs, RCCRASH_ERROR_NONE, 3},
        {"reg0 is not accepted", {0x50}, &regs, RCCRASH_ERROR_NOT_SUPPORTED, 0},
        {"deref of unmapped memory", {0x10, 0x80, 0x80, 0x04, 0x06}, &regs, RCCRASH_ERROR_NOT_FOUND, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b;
        b.raw(c.bytes);
        // The expression's own bytes are the only memory in the task. The deref case computes 4 <<
        // 14, which is kBase itself, but only five bytes are mapped there, so the eight-byte load
        // fails with not found.
        Section s(b);
        uint64_t result = 0;
        // A mismatch here does not stop the remaining cases; the result is compared only where
        // success is expected.
        EXPECT_EQ(rccrash_async_dwarf_expression_eval<uint64_t>(&s.mobj, &s.task, c.state,
                                                                rccrash_async_byteorder_direct(), kBase, 0,
                                                                c.bytes.size(), nullptr, 0, &result),
                  c.expected);
        if (c.expected == RCCRASH_ERROR_NONE) {
            EXPECT_EQ(result, c.value);
        }
    }
}

// Evaluates a program, then applies its rules to a frame's registers to get the caller's. The
// words lie at 0x7000, 0x7008, 0x7010 and 0x7018, and their values differ so that a load from the
// wrong slot shows.
TEST(DwarfApply, CallerFramesOfX86AndArm64) {
    // A stack of words at 0x7000.
    uint64_t stack[4] = {0x1111, 0x400123, 0x2222, 0x3333};
    rccrash_task task;
    rccrash_task_synthetic_init(&task);
    rccrash_task_synthetic_add_region(&task, 0x7000, stack, sizeof(stack));
    const auto* bo = rccrash_async_byteorder_direct();
    rccrash_async_dwarf_cie_info_t cie = plainCie();

    // x86-64: CFA = rsp + 16, rip at CFA - 8, rbp at CFA - 16.
    rccrash_async_thread_state_t x86, next;
    rccrash_async_thread_state_init(&x86, RCCRASH_THREAD_STATE_X86_64);
    rccrash_async_thread_state_set_reg(&x86, RCCRASH_X86_64_RSP, 0x7000);
    rccrash_async_thread_state_set_reg(&x86, RCCRASH_X86_64_RIP, 0x500000);
    // Given a value only to show below that it is not carried into the caller.
    rccrash_async_thread_state_set_reg(&x86, RCCRASH_X86_64_RAX, 5);
    {
        State state;
        // CFA is 0x7000 + 16 = 0x7010, so rip comes from 0x7008 and rbp from 0x7000.
        ASSERT_EQ(runProgram(&state, {0x0c, 7, 16, 0x90, 1, 0x86, 2}, 0), RCCRASH_ERROR_NONE);
        ASSERT_EQ(state.apply_state(&task, &cie, &x86, bo, &next), RCCRASH_ERROR_NONE);
        // No rule names rsp: the caller's stack pointer is the CFA itself.
        EXPECT_EQ(rccrash_async_thread_state_get_reg(&next, RCCRASH_X86_64_RSP), 0x7010u);
        EXPECT_EQ(rccrash_async_thread_state_get_reg(&next, RCCRASH_X86_64_RIP), 0x400123u);
        EXPECT_EQ(rccrash_async_thread_state_get_reg(&next, RCCRASH_X86_64_RBP), 0x1111u);
        // rax has no rule and a call may overwrite it, so this frame's 5 says nothing about the
        // caller's value.
        EXPECT_FALSE(rccrash_async_thread_state_has_reg(&next, RCCRASH_X86_64_RAX));
    }
    {
        // The thread's first frame: rip undefined. Column 16 maps to no register, so there is no
        // caller and the walk ends instead of repeating this frame.
        State state;
        // The undefined rule must replace the one before it. If the save rule survived, CFA 0x7008
        // would give 0x1111 from 0x7000 as a return address.
        ASSERT_EQ(runProgram(&state, {0x0c, 7, 8, 0x90, 1, 0x07, 16}, 0), RCCRASH_ERROR_NONE);
        EXPECT_EQ(state.apply_state(&task, &cie, &x86, bo, &next), RCCRASH_ERROR_INVALID_ARGUMENT);
    }

    // arm64, return address register 30 (lr).
    cie.return_address_register = 30;
    cie.data_alignment_factor = -8;
    rccrash_async_thread_state_t a64;
    rccrash_async_thread_state_init(&a64, RCCRASH_THREAD_STATE_ARM64);
    rccrash_async_thread_state_set_reg(&a64, RCCRASH_ARM64_FP, 0x7010);
    rccrash_async_thread_state_set_reg(&a64, RCCRASH_ARM64_SP, 0x7000);
    // A live lr that differs from the saved one: the first case must prefer the stack slot, the
    // leaf case must use this value.
    rccrash_async_thread_state_set_reg(&a64, RCCRASH_ARM64_LR, 0x600000);
    {
        // CFA = fp + 16; lr at CFA - 8, fp at CFA - 16.
        State state;
        // CFA is 0x7010 + 16 = 0x7020, so lr comes from 0x7018 and fp from 0x7010. The frame is
        // found from fp, so sp plays no part.
        ASSERT_EQ(runProgram(&state, {0x0c, 29, 16, 0x9e, 1, 0x9d, 2}, 0), RCCRASH_ERROR_NONE);
        ASSERT_EQ(state.apply_state(&task, &cie, &a64, bo, &next), RCCRASH_ERROR_NONE);
        EXPECT_EQ(rccrash_async_thread_state_get_reg(&next, RCCRASH_ARM64_SP), 0x7020u);
        EXPECT_EQ(rccrash_async_thread_state_get_reg(&next, RCCRASH_ARM64_FP), 0x2222u);
        EXPECT_EQ(rccrash_async_thread_state_get_reg(&next, RCCRASH_ARM64_LR), 0x3333u);
        // The caller resumes at the value recovered for the return address register, so pc equals
        // the restored lr.
        EXPECT_EQ(rccrash_async_thread_state_get_reg(&next, RCCRASH_ARM64_PC), 0x3333u);
    }
    {
        // A leaf: CFA = sp, nothing saved: the return address is still in lr.
        State state;
        // Register 31 with offset 0 makes the CFA the current sp, so sp is unchanged in the
        // caller. With no rule for register 30, its present value 0x600000 becomes the pc.
        ASSERT_EQ(runProgram(&state, {0x0c, 31, 0}, 0), RCCRASH_ERROR_NONE);
        ASSERT_EQ(state.apply_state(&task, &cie, &a64, bo, &next), RCCRASH_ERROR_NONE);
        EXPECT_EQ(rccrash_async_thread_state_get_reg(&next, RCCRASH_ARM64_SP), 0x7000u);
        EXPECT_EQ(rccrash_async_thread_state_get_reg(&next, RCCRASH_ARM64_PC), 0x600000u);
    }
}

}  // namespace
