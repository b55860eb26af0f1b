/*
 * Unwinds one stack frame from an image's compact unwind table. The frame reader finds the image
 * that holds the pc, maps its __unwind_info section and looks the pc up in two levels: an index
 * that selects a page, then the page's entries. The 32-bit encoding found there is decoded into an
 * entry that tells where the caller's registers lie, and applying that entry to the current thread
 * state and stack memory yields the caller's state. Entries that point to DWARF data go to the FDE
 * reader instead. Offsets taken from the section are bounds-checked before they are read, since a
 * damaged table must end in an error.
 */
#include "crashcore/compact_unwind.h"

#include "crashcore/dwarf_cfi.h"
#include "crashcore/image.h"
#include "crashcore/image_list.h"

namespace {

constexpr rccrash_error_t kOk = RCCRASH_ERROR_NONE;
constexpr rccrash_error_t kUnsupported = RCCRASH_ERROR_NOT_SUPPORTED;
constexpr rccrash_error_t kMalformed = RCCRASH_ERROR_INVALID_ARGUMENT;
constexpr rccrash_error_t kNotFound = RCCRASH_ERROR_NOT_FOUND;

// Sizes of the section's records, used both for bounds checks and to step through the arrays. The
// header is seven 32-bit words; an index entry is three, of which the lookup reads the first two.
constexpr uint32_t kHeaderSize = 28;
constexpr uint32_t kIndexEntrySize = 12;
constexpr uint32_t kPageRegular = 2;
constexpr uint32_t kPageCompressed = 3;
constexpr uint32_t kRegularHeaderSize = 8;
constexpr uint32_t kRegularEntrySize = 8;
constexpr uint32_t kCompressedHeaderSize = 12;
constexpr uint32_t kCompressedEntrySize = 4;

// The mode sits in bits 24 to 27. The same number means different things per architecture:
// 0x04000000 is a frame on arm64 but DWARF on x86, so an encoding can only be decoded together
// with its cpu type.
constexpr uint32_t kModeMask = 0x0F000000;

// arm64 modes and fields.
constexpr uint32_t kArm64ModeFrameless = 0x02000000;
constexpr uint32_t kArm64ModeDwarf = 0x03000000;
constexpr uint32_t kArm64ModeFrame = 0x04000000;
constexpr uint32_t kArm64FramelessStackMask = 0x00FFF000;
constexpr uint32_t kDwarfOffsetMask = 0x00FFFFFF;

// x86 and x86-64 modes and fields.
constexpr uint32_t kX86ModeFrame = 0x01000000;
constexpr uint32_t kX86ModeStackImmediate = 0x02000000;
constexpr uint32_t kX86ModeStackIndirect = 0x03000000;
constexpr uint32_t kX86ModeDwarf = 0x04000000;

// The section's bytes [offset, offset + length) lie inside it.
bool inside(const rccrash_async_mobject_t* mobj, uint64_t offset, uint64_t length) {
    // Compares with the room left instead of adding, because offset + length could wrap. In a
    // section of 100 bytes, offset 98 with length 4 fails, as only 2 bytes remain.
    return offset <= mobj->length && length <= mobj->length - offset;
}

// The offset counts from the start of the section. An offset out of range and a failed read both
// become kMalformed, so callers have a single table error to handle.
rccrash_error_t readU32(const rccrash_async_compact_unwind_reader_t* reader, uint64_t offset, uint32_t* value) {
    if (!inside(reader->mobj, offset, 4)) return kMalformed;
    return rccrash_async_mobject_read_uint32(reader->mobj, reader->byteorder, reader->mobj->task_address,
                                             static_cast<int64_t>(offset), value) == kOk
               ? kOk
               : kMalformed;
}

rccrash_error_t readU16(const rccrash_async_compact_unwind_reader_t* reader, uint64_t offset, uint16_t* value) {
    if (!inside(reader->mobj, offset, 2)) return kMalformed;
    return rccrash_async_mobject_read_uint16(reader->mobj, reader->byteorder, reader->mobj->task_address,
                                             static_cast<int64_t>(offset), value) == kOk
               ? kOk
               : kMalformed;
}

// Finds the last of `count` entries, sorted by the key key(i), whose key is at or below target:
// the middle entry is taken when its key equals the target, or when it is below and it is the
// last candidate or its successor lies above. NOT_FOUND when the target lies below every entry,
// or for no entries at all (the range is never computed from 0 - 1); a failing key read is
// returned as it is.
template <typename KeyFn>
rccrash_error_t searchLastAtOrBelow(uint32_t count, uint64_t target, KeyFn key, uint32_t* found) {
    if (count == 0) return kNotFound;
    // The range low to high includes both ends. With keys 0x10, 0x20, 0x30 and target 0x25, mid is
    // 1; its key 0x20 lies below and the next, 0x30, above, so entry 1 is found.
    uint32_t low = 0, high = count - 1;
    for (;;) {
        const uint32_t mid = low + (high - low) / 2;
        uint64_t k;
        rccrash_error_t err = key(mid, &k);
        if (err != kOk) return err;
        if (k > target) {
            // low only ever moves to an entry already seen at or below the target, so getting here
            // means low is still 0. Returning now also keeps mid - 1 from wrapping.
            if (mid == low) return kNotFound;  // nothing left below
            high = mid - 1;
            continue;
        }
        if (k == target || mid == high) {
            *found = mid;
            return kOk;
        }
        uint64_t next;
        // mid is below high here, so mid + 1 is still a valid entry.
        if ((err = key(mid + 1, &next)) != kOk) return err;
        if (next > target) {
            *found = mid;
            return kOk;
        }
        low = mid + 1;
    }
}

}  // namespace

// Checks the cpu type, reads the header and keeps its fields for later lookups. The reader stores
// the mobj pointer rather than a copy, so the mapping must outlive it. Only the header is
// validated here; the offsets and counts it names are checked in find_pc when they are used.
rccrash_error_t rccrash_async_compact_unwind_reader_init(rccrash_async_compact_unwind_reader_t* reader,
                                                         const rccrash_async_mobject_t* mobj, uint32_t cputype) {
    rccrash_async_memset(reader, 0, sizeof(*reader));
    switch (cputype) {
        case RCCRASH_CPU_TYPE_X86:
        case RCCRASH_CPU_TYPE_X86_64:
        case RCCRASH_CPU_TYPE_ARM64:
            break;
        default:
            return kUnsupported;
    }
    reader->mobj = mobj;
    reader->cputype = cputype;
    // Table words are read in the host's byte order; readU32 and readU16 take their order from
    // this field.
    reader->byteorder = rccrash_async_byteorder_direct();
    if (!inside(mobj, 0, kHeaderSize)) return kMalformed;
    uint32_t fields[7];
    for (uint32_t i = 0; i < 7; ++i)
        if (readU32(reader, i * 4u, &fields[i]) != kOk) return kMalformed;
    reader->version = fields[0];
    reader->common_encodings_offset = fields[1];
    reader->common_encodings_count = fields[2];
    reader->personality_offset = fields[3];
    reader->personality_count = fields[4];
    reader->index_offset = fields[5];
    reader->index_count = fields[6];
    // Tested after the fields are stored, so an unsupported version can still be read from the
    // reader.
    if (reader->version != 1) return kUnsupported;
    return kOk;
}

// Takes the pc as an offset from the image header, the same base as the function offsets in the
// table. Gives back the start of the function that covers it and its raw encoding. Both outputs
// are meaningful only when the result is kOk.
rccrash_error_t rccrash_async_compact_unwind_reader_find_pc(const rccrash_async_compact_unwind_reader_t* reader,
                                                            uint64_t pc_offset, uint32_t* function_offset,
                                                            uint32_t* encoding) {
    const rccrash_async_mobject_t* mobj = reader->mobj;
    const uint64_t common_offset = reader->common_encodings_offset;
    const uint64_t common_count = reader->common_encodings_count;
    // Widened to 64 bits beforehand, so a huge count cannot wrap when multiplied by 4 and slip
    // past the check.
    if (!inside(mobj, common_offset, common_count * 4)) return kMalformed;

    // The first-level index. Its last entry only closes the table (it marks the end of the last
    // function) and is never a candidate, so one entry means an empty table.
    if (reader->index_count <= 1) return kNotFound;
    const uint32_t used = reader->index_count - 1;
    const uint64_t index = reader->index_offset;
    if (!inside(mobj, index, static_cast<uint64_t>(used) * kIndexEntrySize)) return kMalformed;
    uint32_t first;
    // Picks the index entry with the greatest function offset at or below the pc. The search goes
    // through a callback, so entries are read one at a time from the section and nothing is copied
    // or allocated.
    rccrash_error_t err = searchLastAtOrBelow(
        used, pc_offset,
        [&](uint32_t i, uint64_t* key) {
            uint32_t v;
            const rccrash_error_t e = readU32(reader, index + static_cast<uint64_t>(i) * kIndexEntrySize, &v);
            *key = v;
            return e;
        },
        &first);
    if (err != kOk) return err;
    uint32_t first_function, page_offset;
    if (readU32(reader, index + static_cast<uint64_t>(first) * kIndexEntrySize, &first_function) != kOk ||
        readU32(reader, index + static_cast<uint64_t>(first) * kIndexEntrySize + 4, &page_offset) != kOk)
        return kMalformed;

    // Page offsets count from the start of the section, while the offsets inside a page header
    // count from the page.
    const uint64_t page = page_offset;
    uint32_t kind;
    if (readU32(reader, page, &kind) != kOk) return kMalformed;

    // A compressed entry packs two values in one word: the low 24 bits are a function offset
    // relative to the index entry's first function, the high 8 bits an index into the encodings.
    // With first_function 0x4000, the word 0x05000120 means function 0x4120 and encoding index 5.
    if (kind == kPageCompressed) {
        uint16_t entry_page_offset, entry_count, encodings_page_offset, encodings_count;
        if (!inside(mobj, page, kCompressedHeaderSize) || readU16(reader, page + 4, &entry_page_offset) != kOk ||
            readU16(reader, page + 6, &entry_count) != kOk ||
            readU16(reader, page + 8, &encodings_page_offset) != kOk ||
            readU16(reader, page + 10, &encodings_count) != kOk)
            return kMalformed;
        const uint64_t entries = page + entry_page_offset;
        if (!inside(mobj, entries, static_cast<uint64_t>(entry_count) * kCompressedEntrySize)) return kMalformed;
        uint32_t found;
        err = searchLastAtOrBelow(
            entry_count, pc_offset,
            [&](uint32_t i, uint64_t* key) {
                uint32_t v;
                const rccrash_error_t e = readU32(reader, entries + static_cast<uint64_t>(i) * kCompressedEntrySize, &v);
                *key = static_cast<uint64_t>(v & 0x00FFFFFF) + first_function;
                return e;
            },
            &found);
        if (err != kOk) return err;
        uint32_t value;
        if (readU32(reader, entries + static_cast<uint64_t>(found) * kCompressedEntrySize, &value) != kOk)
            return kMalformed;
        const uint64_t function = static_cast<uint64_t>(value & 0x00FFFFFF) + first_function;
        // The sum is made in 64 bits and may exceed what the 32-bit output can hold; truncating it
        // would name a wrong function.
        if (function > UINT32_MAX) return kMalformed;
        const uint32_t encoding_index = value >> 24;
        uint32_t result;
        // Indexes below the common count refer to the table shared by the whole section, the rest
        // to the page's own list. With 3 common encodings, index 5 is the page's entry 2.
        if (encoding_index < common_count) {
            if (readU32(reader, common_offset + encoding_index * 4ull, &result) != kOk) return kMalformed;
        } else {
            // The narrowing loses nothing: this branch means common_count is at most
            // encoding_index, which is at most 255.
            const uint32_t local = encoding_index - static_cast<uint32_t>(common_count);
            if (local >= encodings_count) return kMalformed;
            if (readU32(reader, page + encodings_page_offset + local * 4ull, &result) != kOk) return kMalformed;
        }
        *function_offset = static_cast<uint32_t>(function);
        *encoding = result;
        return kOk;
    }

    // A regular entry is two full words, the function offset and its encoding, so neither the base
    // of the index entry nor an encoding table is involved.
    if (kind == kPageRegular) {
        uint16_t entry_page_offset, entry_count;
        if (!inside(mobj, page, kRegularHeaderSize) || readU16(reader, page + 4, &entry_page_offset) != kOk ||
            readU16(reader, page + 6, &entry_count) != kOk)
            return kMalformed;
        const uint64_t entries = page + entry_page_offset;
        if (!inside(mobj, entries, static_cast<uint64_t>(entry_count) * kRegularEntrySize)) return kMalformed;
        uint32_t found;
        err = searchLastAtOrBelow(
            entry_count, pc_offset,
            [&](uint32_t i, uint64_t* key) {
                uint32_t v;
                const rccrash_error_t e = readU32(reader, entries + static_cast<uint64_t>(i) * kRegularEntrySize, &v);
                *key = v;
                return e;
            },
            &found);
        if (err != kOk) return err;
        const uint64_t at = entries + static_cast<uint64_t>(found) * kRegularEntrySize;
        if (readU32(reader, at, function_offset) != kOk || readU32(reader, at + 4, encoding) != kOk)
            return kMalformed;
        return kOk;
    }

    return kMalformed;
}

// ---- Decoding ----

namespace {

// Sets every register slot to the no-register marker, since zero could be taken for a real
// register number. Decoders then fill in only what the encoding states.
void clearEntry(rccrash_async_compact_unwind_entry_t* entry, uint32_t cputype) {
    rccrash_async_memset(entry, 0, sizeof(*entry));
    entry->cputype = cputype;
    entry->return_address_register = RCCRASH_ASYNC_CFE_NO_REGISTER;
    for (uint32_t& r : entry->saved_registers) r = RCCRASH_ASYNC_CFE_NO_REGISTER;
}

// The register a 3-bit x86 register code names: rbx, r12, r13, r14, r15, rbp (x86-64) or ebx,
// ecx, edx, edi, esi, ebp (x86), in the numbering of the thread-state models. Code 0 is an empty
// slot; 7 names nothing.
bool mapX86Register(bool x86_64, uint32_t code, uint32_t* regnum) {
    // Indexed by the code itself; the values are register numbers of the thread-state models,
    // which is why they are not in code order.
    static const uint32_t kX86_64[7] = {RCCRASH_ASYNC_CFE_NO_REGISTER, 4, 13, 14, 15, 16, 1};
    static const uint32_t kX86[7] = {RCCRASH_ASYNC_CFE_NO_REGISTER, 6, 5, 4, 8, 7, 1};
    if (code > 6) return false;
    *regnum = x86_64 ? kX86_64[code] : kX86[code];
    return true;
}

// Decodes the register permutation of a frameless encoding: `count` registers (1 to 6) drawn
// without repetition from the codes 1 to 6, numbered as a permutation index.
rccrash_error_t decodePermutation(bool x86_64, uint32_t count, uint32_t permutation,
                                  rccrash_async_compact_unwind_entry_t* entry) {
    if (count > 6) return kMalformed;
    uint32_t digits[6] = {0, 0, 0, 0, 0, 0};
    uint32_t p = permutation;
    switch (count) {
        // Six registers share the arithmetic of five: once five codes are taken only one is left,
        // so the sixth digit stays 0.
        case 6:
        case 5:
            digits[0] = p / 120;
            p %= 120;
            digits[1] = p / 24;
            p %= 24;
            digits[2] = p / 6;
            p %= 6;
            digits[3] = p / 2;
            digits[4] = p % 2;
            break;
        // Each divisor is the number of ways to fill the remaining positions. For four registers,
        // 60 is 5 * 4 * 3 and 12 is 4 * 3.
        case 4:
            digits[0] = p / 60;
            p %= 60;
            digits[1] = p / 12;
            p %= 12;
            digits[2] = p / 3;
            digits[3] = p % 3;
            break;
        case 3:
            digits[0] = p / 20;
            p %= 20;
            digits[1] = p / 4;
            digits[2] = p % 4;
            break;
        case 2:
            digits[0] = p / 5;
            digits[1] = p % 5;
            break;
        case 1:
            digits[0] = p;
            break;
        // With no saved registers the permutation bits are ignored, and the loop below does not
        // run.
        default:
            break;
    }
    bool taken[7] = {false, false, false, false, false, false, false};
    for (uint32_t i = 0; i < count; ++i) {
        // The (digit + 1)-th smallest code not yet taken.
        uint32_t remaining = digits[i];
        uint32_t code = 0;
        for (uint32_t c = 1; c <= 6; ++c) {
            if (taken[c]) continue;
            if (remaining == 0) {
                code = c;
                break;
            }
            --remaining;
        }
        // The 10-bit field can hold numbers beyond the valid permutations. For one register, 6 is
        // such a value: all six codes are skipped and none remains.
        if (code == 0) return kMalformed;  // the digit lies beyond the codes left
        taken[code] = true;
        if (!mapX86Register(x86_64, code, &entry->saved_registers[i])) return kMalformed;
    }
    entry->register_count = count;
    return kOk;
}

// Fills type, stack_offset and the saved registers from an x86 or x86-64 encoding. What
// stack_offset means depends on the type: a distance from the frame pointer, a stack size, the
// place of an immediate in the function's code, or an offset of DWARF data.
rccrash_error_t decodeX86(rccrash_async_compact_unwind_entry_t* entry, bool x86_64, uint32_t encoding) {
    const uint32_t unit = x86_64 ? 8 : 4;
    const uint32_t mode = encoding & kModeMask;
    switch (mode) {
        case 0:
            entry->type = RCCRASH_ASYNC_CFE_ENTRY_TYPE_NONE;
            return kOk;
        case kX86ModeFrame: {
            entry->type = RCCRASH_ASYNC_CFE_ENTRY_TYPE_FRAME_PTR;
            // The saved registers lie below the frame pointer, so the offset is negative. It is
            // stored in the unsigned field as two's complement and cast back when the entry is
            // applied. On x86-64, 0x01020011 gives -16, with rbx at fp - 16 and r12 at fp - 8.
            const int64_t offset = -static_cast<int64_t>(unit) * static_cast<int64_t>((encoding >> 16) & 0xFF);
            entry->stack_offset = static_cast<uint64_t>(offset);
            // 3-bit register codes, lowest address first, up to the last non-zero one.
            uint32_t registers = encoding & 0x7FFF;
            uint32_t count = 0;
            // A zero code between two registers is kept as an empty slot, because later registers
            // depend on its place. Zero codes above the last register end the loop.
            while (registers != 0 && count < RCCRASH_ASYNC_CFE_SAVED_REGISTER_MAX) {
                if (!mapX86Register(x86_64, registers & 7, &entry->saved_registers[count])) return kMalformed;
                registers >>= 3;
                ++count;
            }
            entry->register_count = count;
            return kOk;
        }
        case kX86ModeStackImmediate:
        case kX86ModeStackIndirect: {
            if (mode == kX86ModeStackImmediate) {
                entry->type = RCCRASH_ASYNC_CFE_ENTRY_TYPE_FRAMELESS_IMMD;
                // The size is counted in words: 3 in this field means 24 bytes on x86-64 and 12 on
                // x86.
                entry->stack_offset = static_cast<uint64_t>((encoding >> 16) & 0xFF) * unit;
            } else {
                entry->type = RCCRASH_ASYNC_CFE_ENTRY_TYPE_FRAMELESS_INDIRECT;
                // Here the field is not scaled: it is the byte offset from the function's start to
                // the immediate that holds the stack size. The 3-bit adjustment, in words, is
                // added to that immediate later.
                entry->stack_offset = (encoding >> 16) & 0xFF;
                entry->stack_adjust = ((encoding >> 13) & 7) * unit;
            }
            // Bits 10 to 12 hold the register count and bits 0 to 9 the permutation. A count of 7
            // is possible in the field and is rejected there.
            return decodePermutation(x86_64, (encoding >> 10) & 7, encoding & 0x3FF, entry);
        }
        case kX86ModeDwarf:
            entry->type = RCCRASH_ASYNC_CFE_ENTRY_TYPE_DWARF;
            entry->stack_offset = encoding & kDwarfOffsetMask;
            return kOk;
        default:
            return kUnsupported;
    }
}

// Handles the modes without register pairs first; frameless and frame encodings then share the
// pair decoding and differ only in how the stack is described.
rccrash_error_t decodeArm64(rccrash_async_compact_unwind_entry_t* entry, uint32_t encoding) {
    const uint32_t mode = encoding & kModeMask;
    switch (mode) {
        case 0:
            entry->type = RCCRASH_ASYNC_CFE_ENTRY_TYPE_NONE;
            return kOk;
        case kArm64ModeDwarf:
            entry->type = RCCRASH_ASYNC_CFE_ENTRY_TYPE_DWARF;
            entry->stack_offset = encoding & kDwarfOffsetMask;
            return kOk;
        case kArm64ModeFrameless:
        case kArm64ModeFrame:
            break;
        default:
            return kUnsupported;
    }
    // The saved general-register pairs, highest pair first (lowest address first); the
    // floating-point pair bits are not restored.
    static const struct {
        // bit is the pair's flag in the encoding; first is the register at the lower address of
        // the two.
        uint32_t bit, first, second;
    } kPairs[] = {
        {0x10, RCCRASH_ARM64_X0 + 28, RCCRASH_ARM64_X0 + 27}, {0x08, RCCRASH_ARM64_X0 + 26, RCCRASH_ARM64_X0 + 25},
        {0x04, RCCRASH_ARM64_X0 + 24, RCCRASH_ARM64_X0 + 23}, {0x02, RCCRASH_ARM64_X0 + 22, RCCRASH_ARM64_X0 + 21},
        {0x01, RCCRASH_ARM64_X0 + 20, RCCRASH_ARM64_X0 + 19},
    };
    uint32_t count = 0;
    // The table order is the memory order, which the restore loop relies on. With all five pairs,
    // ten slots are filled, and saved_registers has to hold them.
    for (const auto& pair : kPairs) {
        if ((encoding & pair.bit) == 0) continue;
        entry->saved_registers[count++] = pair.first;
        entry->saved_registers[count++] = pair.second;
    }
    entry->register_count = count;
    if (mode == kArm64ModeFrameless) {
        entry->type = RCCRASH_ASYNC_CFE_ENTRY_TYPE_FRAMELESS_IMMD;
        // The field counts 16-byte units: 0x02003000 means a stack of 48 bytes.
        entry->stack_offset = static_cast<uint64_t>((encoding & kArm64FramelessStackMask) >> 12) * 16;
        // The return address is taken from the link register of the current state. No stack word
        // is set aside for it, unlike on x86.
        entry->return_address_register = RCCRASH_ARM64_LR;
    } else {
        entry->type = RCCRASH_ASYNC_CFE_ENTRY_TYPE_FRAME_PTR;
        // The pairs end right below the frame pointer, so the area starts 8 bytes per register
        // under it. For 0x04000003, x22, x21, x20 and x19 lie at fp - 32, fp - 24, fp - 16 and fp
        // - 8.
        entry->stack_offset = static_cast<uint64_t>(-8 * static_cast<int64_t>(count));
    }
    return kOk;
}

}  // namespace

// Clears the entry before any check, so even an unsupported encoding leaves defined contents and
// no stale registers.
rccrash_error_t rccrash_async_compact_unwind_entry_init(rccrash_async_compact_unwind_entry_t* entry,
                                                        uint32_t cputype, uint32_t encoding) {
    clearEntry(entry, cputype);
    if ((encoding & kModeMask) > 0x04000000) return kUnsupported;
    switch (cputype) {
        case RCCRASH_CPU_TYPE_ARM64:
            return decodeArm64(entry, encoding);
        case RCCRASH_CPU_TYPE_X86_64:
            return decodeX86(entry, true, encoding);
        case RCCRASH_CPU_TYPE_X86:
            return decodeX86(entry, false, encoding);
        default:
            return kUnsupported;
    }
}

// ---- Applying ----

namespace {

// One register-sized word of task memory at address + offset (an overflow is an error).
rccrash_error_t readWord(rccrash_task_t task, uint64_t address, uint64_t offset, uint64_t size, uint64_t* value) {
    // The offset is unsigned here but signed in the read below, where a value above INT64_MAX
    // would turn negative and read under the address.
    if (offset > static_cast<uint64_t>(INT64_MAX)) return RCCRASH_ERROR_NO_MEMORY;
    const auto off = static_cast<int64_t>(offset);
    if (size == 8) return rccrash_async_task_read(task, address, off, value, 8);
    // Four-byte words go through a local so that the upper half of value is zero. A failed read
    // leaves v zeroed, so value is defined then too.
    uint32_t v;
    const rccrash_error_t err = rccrash_async_task_read(task, address, off, &v, 4);
    *value = v;
    return err;
}

}  // namespace

// Builds the caller's state in next from current, the entry and stack memory. current is still
// read after next has been changed, so they must be separate objects. A failure after the copy
// leaves next half built, so it counts only when the result is kOk.
rccrash_error_t rccrash_async_compact_unwind_entry_apply(rccrash_task_t task, uint64_t function_address,
                                                         const rccrash_async_thread_state_t* current,
                                                         const rccrash_async_compact_unwind_entry_t* entry,
                                                         rccrash_async_thread_state_t* next) {
    const uint64_t word = rccrash_async_thread_state_greg_size(current);
    const uint32_t regcount = rccrash_async_thread_state_reg_count(current);
    if (entry->register_count > RCCRASH_ASYNC_CFE_SAVED_REGISTER_MAX) return kMalformed;
    // Register numbers are checked before anything is written, so the restore loop can use them
    // directly.
    for (uint32_t i = 0; i < entry->register_count; ++i) {
        const uint32_t r = entry->saved_registers[i];
        if (r != RCCRASH_ASYNC_CFE_NO_REGISTER && r >= regcount) return kMalformed;
    }

    // Starting from a copy carries over registers the entry does not mention; those a call may
    // clobber are cleared, as their values in the caller are unknown.
    rccrash_async_thread_state_copy(next, current);
    rccrash_async_thread_state_clear_volatile_regs(next);

    uint64_t area;
    switch (entry->type) {
        // The frame pointer addresses the saved caller's frame pointer, with the return address
        // one word above it. With 8-byte words and fp 0x7000, these lie at 0x7000 and 0x7008, and
        // the caller's sp is 0x7010.
        case RCCRASH_ASYNC_CFE_ENTRY_TYPE_FRAME_PTR: {
            if (!rccrash_async_thread_state_has_reg(current, RCCRASH_REG_FP)) return kNotFound;
            const uint64_t fp = rccrash_async_thread_state_get_reg(current, RCCRASH_REG_FP);
            uint64_t sp;
            if (!rccrash_async_address_apply_offset(fp, static_cast<int64_t>(2 * word), &sp)) return kMalformed;
            uint64_t caller_fp, return_address;
            rccrash_error_t err;
            if ((err = readWord(task, fp, 0, word, &caller_fp)) != kOk) return err;
            if ((err = readWord(task, fp, word, word, &return_address)) != kOk) return err;
            if (!rccrash_async_address_apply_offset(fp, static_cast<int64_t>(entry->stack_offset), &area))
                return kMalformed;
            // Set only after all reads and address checks of this case have succeeded.
            rccrash_async_thread_state_set_reg(next, RCCRASH_REG_FP, caller_fp);
            rccrash_async_thread_state_set_reg(next, RCCRASH_REG_SP, sp);
            rccrash_async_thread_state_set_reg(next, RCCRASH_REG_PC, return_address);
            break;
        }
        case RCCRASH_ASYNC_CFE_ENTRY_TYPE_FRAMELESS_IMMD:
        // Without a frame pointer the caller's sp is the current sp plus the stack size; the cases
        // differ in where that size and the return address come from.
        case RCCRASH_ASYNC_CFE_ENTRY_TYPE_FRAMELESS_INDIRECT: {
            if (!rccrash_async_thread_state_has_reg(current, RCCRASH_REG_SP)) return kNotFound;
            uint64_t stack_size = entry->stack_offset;
            if (entry->type == RCCRASH_ASYNC_CFE_ENTRY_TYPE_FRAMELESS_INDIRECT) {
                // The immediate of the function's own stack-allocating instruction.
                uint32_t immediate;
                const rccrash_error_t err = rccrash_async_task_read_uint32(
                    task, rccrash_async_byteorder_direct(), function_address,
                    static_cast<int64_t>(entry->stack_offset), &immediate);
                if (err != kOk) return err;
                stack_size = static_cast<uint64_t>(immediate) + entry->stack_adjust;
            }
            const uint64_t sp = rccrash_async_thread_state_get_reg(current, RCCRASH_REG_SP);
            // Unsigned addition wraps silently, so a sum below sp shows an overflow.
            const uint64_t new_sp = sp + stack_size;
            if (new_sp < sp) return kMalformed;
            const uint64_t saved_bytes = static_cast<uint64_t>(entry->register_count) * word;
            uint64_t return_address;
            if (entry->return_address_register == RCCRASH_ASYNC_CFE_NO_REGISTER) {
                // Keeps both subtractions below from passing under address 0.
                if (new_sp < word + saved_bytes) return kMalformed;
                const rccrash_error_t err = readWord(task, new_sp - word, 0, word, &return_address);
                if (err != kOk) return err;
                // The saved registers sit directly under the return address. With sp 0x1000, a
                // stack of 24 bytes and two 8-byte registers, new_sp is 0x1018, the return address
                // is read at 0x1010 and the area starts at 0x1000.
                area = new_sp - word - saved_bytes;
            } else {
                const uint32_t ra = entry->return_address_register;
                if (ra >= regcount) return kMalformed;
                if (!rccrash_async_thread_state_has_reg(current, ra)) return kNotFound;
                if (new_sp < saved_bytes) return kMalformed;
                return_address = rccrash_async_thread_state_get_reg(current, ra);
                // The return address came from a register, so the saved registers reach right up
                // to the caller's sp.
                area = new_sp - saved_bytes;
            }
            rccrash_async_thread_state_set_reg(next, RCCRASH_REG_SP, new_sp);
            rccrash_async_thread_state_set_reg(next, RCCRASH_REG_PC, return_address);
            break;
        }
        default:
            // DWARF-described and undescribed functions are left to the other readers.
            return kUnsupported;
    }

    // Slot i lies i words above area, whichever case computed it. This runs after the frame
    // pointer was set, so a saved slot naming that register replaces the value.
    for (uint32_t i = 0; i < entry->register_count; ++i) {
        const uint32_t r = entry->saved_registers[i];
        if (r == RCCRASH_ASYNC_CFE_NO_REGISTER) continue;  // an empty slot still takes its space
        uint64_t value;
        const rccrash_error_t err = readWord(task, area, i * word, word, &value);
        if (err != kOk) return err;
        rccrash_async_thread_state_set_reg(next, r, value);
    }
    // Tells the next step that this pc is a return address and that the lookup must use the
    // address before it.
    next->pc_is_return_address = true;
    return kOk;
}

// ---- The frame reader ----

rccrash_frame_status_t rccrash_frame_read_compact_unwind(rccrash_task_t task, rccrash_async_image_list_t* image_list,
                                                         const rccrash_async_thread_state_t* current,
                                                         const rccrash_async_thread_state_t*,
                                                         rccrash_async_thread_state_t* next) {
    // Checked before the reader count is raised. From there on the function has one exit, so that
    // the count is lowered again on every path.
    if (!rccrash_async_thread_state_has_reg(current, RCCRASH_REG_PC)) return RCCRASH_FRAME_BAD;
    if (!image_list) return RCCRASH_FRAME_NO_INFO;
    uint64_t pc = rccrash_async_thread_state_get_reg(current, RCCRASH_REG_PC);
    // A caller's pc is a return address: the call itself, and so the calling function, lies just
    // before it (a call may be a function's last instruction).
    if (current->pc_is_return_address && pc > 0) pc -= 1;

    // The image pointer is used until the end of the work below. Raising the count first keeps a
    // node removed meanwhile as valid memory instead of having it freed.
    rccrash_async_image_list_set_reading(image_list, true);
    rccrash_frame_status_t status = RCCRASH_FRAME_NO_INFO;
    const rccrash_async_image_t* image = rccrash_async_image_containing_address(image_list, pc);
    rccrash_async_mobject_t section;
    if (image && rccrash_async_image_map_section(image, "__TEXT", "__unwind_info", &section) == kOk) {
        const uint64_t header = rccrash_async_image_header_address(image);
        rccrash_async_compact_unwind_reader_t reader;
        rccrash_async_compact_unwind_entry_t entry;
        uint32_t function_offset, encoding;
        // The order of this chain matters: each test relies on outputs the earlier ones filled,
        // first the reader, then function_offset and encoding, then entry. A header that cannot be
        // used gives INVALID, while a pc without a usable entry gives NO_INFO.
        if (rccrash_async_compact_unwind_reader_init(&reader, &section, rccrash_async_image_cpu_type(image)) != kOk) {
            status = RCCRASH_FRAME_INVALID;
        } else if (pc < header ||
                   rccrash_async_compact_unwind_reader_find_pc(&reader, pc - header, &function_offset, &encoding) !=
                       kOk ||
                   rccrash_async_compact_unwind_entry_init(&entry, reader.cputype, encoding) != kOk) {
            status = RCCRASH_FRAME_NO_INFO;
        } else if (entry.type == RCCRASH_ASYNC_CFE_ENTRY_TYPE_NONE) {
            status = RCCRASH_FRAME_END;
        } else if (header + function_offset < header) {
            status = RCCRASH_FRAME_INVALID;
        } else if (entry.type == RCCRASH_ASYNC_CFE_ENTRY_TYPE_DWARF) {
            // The encoding names the function's FDE in __eh_frame: unwind with that record. When
            // it cannot be used, the walk goes on to the DWARF reader's own search.
            status = rccrash_async_dwarf_read_fde_at(task, image, entry.stack_offset, pc, current, next) ==
                             RCCRASH_FRAME_OK
                         ? RCCRASH_FRAME_OK
                         : RCCRASH_FRAME_END;
        } else {
            status = rccrash_async_compact_unwind_entry_apply(task, header + function_offset, current, &entry,
                                                              next) == kOk
                         ? RCCRASH_FRAME_OK
                         : RCCRASH_FRAME_END;
        }
        // The reader goes first because it points at the section, which is released after it.
        rccrash_async_compact_unwind_reader_free(&reader);
        rccrash_async_mobject_free(&section);
    }
    rccrash_async_image_list_set_reading(image_list, false);
    return status;
}
