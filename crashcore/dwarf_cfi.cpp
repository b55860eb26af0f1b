/*
 * Recovers a caller's registers from DWARF call-frame tables: a pc selects an FDE, the FDE names
 * its CIE, and their two instruction programs build a rule table that is applied to the current
 * registers. rccrash_frame_read_dwarf picks the image and section, readDwarf runs the steps in
 * order, and dwarf_cfa_state carries the rules between them. The CIE program must run before the
 * FDE program on the same state, because the FDE's restore instructions go back to what the CIE
 * left. Rules, saved states and the expression stack have fixed capacity, so running out is an
 * error and not a reason to allocate.
 */
#include "crashcore/dwarf_cfi.h"

#include "crashcore/image_list.h"

namespace rccrash {
namespace RVZ {
namespace async {

namespace {

constexpr rccrash_error_t kOk = RCCRASH_ERROR_NONE;
// Besides reporting a form that is not read here, this code steers control: when the indexed FDE
// lookup answers it, readDwarf falls back to walking the whole section.
constexpr rccrash_error_t kUnsupported = RCCRASH_ERROR_NOT_SUPPORTED;
constexpr rccrash_error_t kMalformed = RCCRASH_ERROR_INVALID_ARGUMENT;
constexpr rccrash_error_t kNotFound = RCCRASH_ERROR_NOT_FOUND;
// The fixed storage of dwarf_cfa_state ran out: no free rule entry, or no room for another saved
// state.
constexpr rccrash_error_t kFull = RCCRASH_ERROR_NO_MEMORY;
// Used by the expression machine for a stack that would pass its depth limit, and by some
// operators that find too few operands.
constexpr rccrash_error_t kOverflow = RCCRASH_ERROR_INTERNAL;

bool addOffset(uint64_t base, int64_t offset, uint64_t* out) {
    return rccrash_async_address_apply_offset(base, offset, out);
}

// Bounds are checked for each byte: an address the mapped object does not cover gives no local
// pointer and is reported as malformed, so the parsers can step forward byte by byte without a
// check of their own.
rccrash_error_t readU8(const rccrash_async_mobject_t* mobj, uint64_t address, uint8_t* value) {
    const auto* p = static_cast<const uint8_t*>(rccrash_async_mobject_remap_address(mobj, address, 0, 1));
    if (!p) return kMalformed;
    *value = *p;
    return kOk;
}

// A length field: 32-bit DWARF, or the 0xffffffff escape and a 64-bit length.
rccrash_error_t readLength(const rccrash_async_mobject_t* mobj, const rccrash_async_byteorder_t* bo,
                           uint64_t address, uint64_t* length, uint64_t* header, bool* dwarf64) {
    uint32_t l32;
    if (rccrash_async_mobject_read_uint32(mobj, bo, address, 0, &l32) != kOk) return kMalformed;
    // The header size returned here is what callers add to reach the id field, and the length
    // counts from that point, not from the start of the record. A record at 0x100 with a 32-bit
    // length of 0x14 has its id at 0x104 and ends at 0x118; with the escape the id would be at
    // 0x10c.
    if (l32 == 0xffffffffu) {
        if (rccrash_async_mobject_read_uint64(mobj, bo, address, 4, length) != kOk) return kMalformed;
        *header = 12;
        *dwarf64 = true;
    } else {
        *length = l32;
        *header = 4;
        *dwarf64 = false;
    }
    return kOk;
}

rccrash_error_t readId(const rccrash_async_mobject_t* mobj, const rccrash_async_byteorder_t* bo, uint64_t address,
                       bool dwarf64, uint64_t* id) {
    // The id is as wide as the length format says, and a 32-bit id is zero-extended. The all-ones
    // CIE mark therefore stays 0xffffffff in a 32-bit record, and callers must compare it with the
    // value for the record's own format.
    if (dwarf64) return rccrash_async_mobject_read_uint64(mobj, bo, address, 0, id) == kOk ? kOk : kMalformed;
    uint32_t v;
    if (rccrash_async_mobject_read_uint32(mobj, bo, address, 0, &v) != kOk) return kMalformed;
    *id = v;
    return kOk;
}

}  // namespace

// Collects seven bits a byte, lowest group first, until a byte without the top bit. The bytes 0x80
// 0x01 give 0 + (1 << 7) = 128 with a size of 2. The outputs are written on success only.
rccrash_error_t rccrash_async_dwarf_read_uleb128(const rccrash_async_mobject_t* mobj, uint64_t base_address,
                                                 int64_t offset, uint64_t* result, uint64_t* size) {
    uint64_t address;
    if (!addOffset(base_address, offset, &address)) return kMalformed;
    uint64_t value = 0;
    unsigned shift = 0;
    for (uint64_t n = 0;; ++n) {
        uint8_t byte;
        // The first test catches an address that wraps round to zero, which would otherwise
        // continue reading at the bottom of the address space.
        if (address + n < address || readU8(mobj, address + n, &byte) != kOk) return kMalformed;
        if (shift < 64) value |= static_cast<uint64_t>(byte & 0x7f) << shift;
        if (!(byte & 0x80)) {
            *result = value;
            *size = n + 1;
            return kOk;
        }
        // Shifts run 0, 7, ... 63, so a tenth byte is still read but must be the last. This also
        // bounds the loop on data in which every byte has the continuation bit.
        if (shift >= 63) return kUnsupported;
        shift += 7;
    }
}

// Works like the unsigned reader, with the sign taken from bit 0x40 of the last byte. The single
// byte 0x78 gives 120 with that bit set; filling the bits from 7 upwards yields -8, a usual data
// alignment factor on 64-bit targets.
rccrash_error_t rccrash_async_dwarf_read_sleb128(const rccrash_async_mobject_t* mobj, uint64_t base_address,
                                                 int64_t offset, int64_t* result, uint64_t* size) {
    uint64_t address;
    if (!addOffset(base_address, offset, &address)) return kMalformed;
    uint64_t value = 0;
    unsigned shift = 0;
    for (uint64_t n = 0;; ++n) {
        uint8_t byte;
        if (address + n < address || readU8(mobj, address + n, &byte) != kOk) return kMalformed;
        if (shift < 64) value |= static_cast<uint64_t>(byte & 0x7f) << shift;
        if (!(byte & 0x80)) {
            shift += 7;
            // The shift has already been moved past the last group, so the fill starts just above
            // the bits that were read. When the groups reached bit 63 there is nothing left to
            // fill, and shifting by 64 or more would be undefined.
            if (shift < 64 && (byte & 0x40)) value |= ~static_cast<uint64_t>(0) << shift;
            *result = static_cast<int64_t>(value);
            *size = n + 1;
            return kOk;
        }
        if (shift >= 63) return kUnsupported;
        shift += 7;
    }
}

// For a number whose place is known only as an address in the task, such as the length in front of
// an expression that apply_state evaluates. The encoded size is unknown until it is read, so a
// page's worth of bytes is mapped from the number's start and released again before returning.
rccrash_error_t rccrash_async_dwarf_read_task_uleb128(rccrash_task_t task, uint64_t address, int64_t offset,
                                                      uint64_t* result, uint64_t* size) {
    uint64_t start;
    if (!addOffset(address, offset, &start)) return kMalformed;
    const uint64_t page = rccrash_task_page_size();
    rccrash_async_mobject_t mobj;
    const rccrash_error_t err = rccrash_async_mobject_init(&mobj, task, start, page, false);
    if (err != kOk) return err;
    const rccrash_error_t r = rccrash_async_dwarf_read_uleb128(&mobj, start, 0, result, size);
    rccrash_async_mobject_free(&mobj);
    return r;
}

// Reads a fixed-width unsigned field in the target's byte order and widens it with zeros; callers
// that need a signed value extend it themselves. A width other than 1, 2, 4 or 8 is malformed.
rccrash_error_t rccrash_async_dwarf_read_uintmax(const rccrash_async_mobject_t* mobj,
                                                 const rccrash_async_byteorder_t* bo, uint64_t base_address,
                                                 int64_t offset, uint8_t size, uint64_t* result) {
    switch (size) {
        case 1: {
            uint8_t v;
            if (rccrash_async_mobject_read_uint8(mobj, base_address, offset, &v) != kOk) return kMalformed;
            *result = v;
            return kOk;
        }
        case 2: {
            uint16_t v;
            if (rccrash_async_mobject_read_uint16(mobj, bo, base_address, offset, &v) != kOk) return kMalformed;
            *result = v;
            return kOk;
        }
        case 4: {
            uint32_t v;
            if (rccrash_async_mobject_read_uint32(mobj, bo, base_address, offset, &v) != kOk) return kMalformed;
            *result = v;
            return kOk;
        }
        case 8: {
            uint64_t v;
            if (rccrash_async_mobject_read_uint64(mobj, bo, base_address, offset, &v) != kOk) return kMalformed;
            *result = v;
            return kOk;
        }
        default:
            return kMalformed;
    }
}

// Decodes a pointer whose encoding byte has three parts: the low four bits give the stored format,
// bits 4 to 6 the base to add, and the top bit an extra indirection. With 0x1b (pc-relative,
// signed 4 bytes), a field at 0x1000 holding -0x10 decodes to 0xff0. The size returned is what the
// caller must step over.
template <typename W>
rccrash_error_t gnu_ehptr_reader<W>::read(const rccrash_async_mobject_t* mobj, uint64_t base_address,
                                          int64_t offset, uint8_t encoding, W* result, uint64_t* size) const {
    // Tested before the byte is taken apart, because the omit mark is a whole-byte value whose
    // bits would otherwise be decoded as a format and a base.
    if (encoding == DW_EH_PE_omit) return kNotFound;
    uint64_t location;
    if (!addOffset(base_address, offset, &location)) return kMalformed;
    uint64_t base = 0;
    uint64_t padding = 0;
    switch (encoding & 0x70) {
        case DW_EH_PE_absptr:
            break;
        case DW_EH_PE_pcrel:
            // Relative to the field's own address in the task, not to the start of the record or
            // section.
            base = location;
            break;
        case DW_EH_PE_textrel:
            // A base the caller has not set makes the encoding unsupported; treating it as zero
            // would give a plausible but wrong address.
            if (!text_.present) return kUnsupported;
            base = text_.value;
            break;
        case DW_EH_PE_datarel:
            if (!data_.present) return kUnsupported;
            base = data_.value;
            break;
        case DW_EH_PE_funcrel:
            if (!func_.present) return kUnsupported;
            base = func_.value;
            break;
        case DW_EH_PE_aligned: {
            if (!frame_section_present_) return kUnsupported;
            // Alignment is judged by the section's own virtual address, so the location is first
            // translated into it. With 8-byte words, 0x1003 rounds up to 0x1008 and the padding is
            // 5. That padding is added to the returned size, so the next field is found after it.
            const uint64_t vm = location - frame_section_offset_ + frame_section_address_;
            const uint64_t aligned = (vm + sizeof(W) - 1) & ~static_cast<uint64_t>(sizeof(W) - 1);
            padding = aligned - vm;
            location += padding;
            break;
        }
        default:
            return kUnsupported;
    }

    uint64_t raw = 0;
    uint64_t bytes = 0;
    switch (encoding & 0x0f) {
        case DW_EH_PE_absptr:
            bytes = sizeof(W);
            if (rccrash_async_dwarf_read_uintmax(mobj, byteorder_, location, 0, sizeof(W), &raw) != kOk)
                return kMalformed;
            break;
        case DW_EH_PE_uleb128: {
            const rccrash_error_t err = rccrash_async_dwarf_read_uleb128(mobj, location, 0, &raw, &bytes);
            if (err != kOk) return err;
            break;
        }
        case DW_EH_PE_udata2:
        case DW_EH_PE_sdata2:
            bytes = 2;
            if (rccrash_async_dwarf_read_uintmax(mobj, byteorder_, location, 0, 2, &raw) != kOk) return kMalformed;
            // Going through int16_t extends the sign over all 64 bits, so adding the base below
            // moves backwards for negative offsets. Without it 0xfff0 would add 65520 and not
            // subtract 16. The 4-byte case does the same through int32_t.
            if ((encoding & 0x0f) == DW_EH_PE_sdata2) raw = static_cast<uint64_t>(static_cast<int16_t>(raw));
            break;
        case DW_EH_PE_udata4:
        case DW_EH_PE_sdata4:
            bytes = 4;
            if (rccrash_async_dwarf_read_uintmax(mobj, byteorder_, location, 0, 4, &raw) != kOk) return kMalformed;
            if ((encoding & 0x0f) == DW_EH_PE_sdata4) raw = static_cast<uint64_t>(static_cast<int32_t>(raw));
            break;
        case DW_EH_PE_udata8:
        case DW_EH_PE_sdata8:
            bytes = 8;
            if (rccrash_async_dwarf_read_uintmax(mobj, byteorder_, location, 0, 8, &raw) != kOk) return kMalformed;
            break;
        case DW_EH_PE_sleb128: {
            int64_t s;
            const rccrash_error_t err = rccrash_async_dwarf_read_sleb128(mobj, location, 0, &s, &bytes);
            if (err != kOk) return err;
            raw = static_cast<uint64_t>(s);
            break;
        }
        default:
            return kUnsupported;
    }

    // The sum wraps and is then cut to the target's word, which is what makes negative relative
    // offsets come out right for 32-bit targets too.
    W value = static_cast<W>(raw + base);
    // The decoded value is now the address of a slot that holds the pointer. The slot can lie
    // outside the mapped section, so it is read from the task and not through mobj.
    if (encoding & DW_EH_PE_indirect) {
        if (sizeof(W) == 8) {
            uint64_t v;
            const rccrash_error_t err =
                rccrash_async_task_read_uint64(rccrash_async_mobject_task(mobj), byteorder_, value, 0, &v);
            if (err != kOk) return err;
            value = static_cast<W>(v);
        } else {
            uint32_t v;
            const rccrash_error_t err =
                rccrash_async_task_read_uint32(rccrash_async_mobject_task(mobj), byteorder_, value, 0, &v);
            if (err != kOk) return err;
            value = static_cast<W>(v);
        }
    }
    *result = value;
    *size = padding + bytes;
    return kOk;
}

// The template bodies live in this source file, so each width in use has to be instantiated
// explicitly; other sources could not link against a width that is not listed. The same goes for
// the instantiation lists further down.
template class gnu_ehptr_reader<uint32_t>;
template class gnu_ehptr_reader<uint64_t>;

// Walks the CIE field by field with p as the cursor, since most fields have variable length and
// each one's place depends on those before it. On failure info may be partly filled and must not
// be used.
template <typename W>
rccrash_error_t rccrash_async_dwarf_cie_info_init(rccrash_async_dwarf_cie_info_t* info,
                                                  const rccrash_async_mobject_t* mobj,
                                                  const rccrash_async_byteorder_t* bo,
                                                  const gnu_ehptr_reader<W>* ptr_reader, uint64_t cie_address) {
    rccrash_async_memset(info, 0, sizeof(*info));
    const uint64_t section = mobj->task_address;
    uint64_t length, header;
    bool dwarf64;
    rccrash_error_t err = readLength(mobj, bo, cie_address, &length, &header, &dwarf64);
    if (err != kOk) return err;
    if (cie_address < section) return kMalformed;
    // This offset points past the length field, at the id, which is where cie_length counts from.
    // The cie_offset in the FDE's info is different: it points at the CIE's length field, so it
    // can be added to the section base and passed back to this function.
    info->cie_offset = cie_address - section + header;
    info->cie_length = length;
    uint64_t p = cie_address + header;
    if (readId(mobj, bo, p, dwarf64, &info->cie_id) != kOk) return kMalformed;
    // Both marks are accepted, zero from .eh_frame and all ones from .debug_frame. Any other value
    // means the address leads to an FDE or into the middle of a record.
    if (info->cie_id != 0 && info->cie_id != (dwarf64 ? UINT64_MAX : 0xffffffffu)) return kMalformed;
    p += dwarf64 ? 8 : 4;

    if (readU8(mobj, p++, &info->version) != kOk) return kMalformed;
    if (info->version != 1 && info->version != 3 && info->version != 4) return kMalformed;

    // The augmentation string.
    const uint64_t augmentation = p;
    uint8_t c;
    if (readU8(mobj, p, &c) != kOk) return kMalformed;
    // Only an empty string or one starting with 'z' can be parsed on. The 'z' promises a length
    // for the augmentation data, which makes it possible to step over letters that are not known
    // here.
    if (c != 0 && c != 'z') return kUnsupported;
    info->eh_augmentation.has_eh_augmentation = c == 'z';
    // This pass only moves p beyond the terminating zero. The letters are read again further down,
    // because their data comes after the alignment factors and the return-address register.
    for (;;) {
        if (readU8(mobj, p++, &c) != kOk) return kMalformed;
        if (c == 0) break;
    }

    if (info->version == 4) {
        if (readU8(mobj, p++, &info->address_size) != kOk) return kMalformed;
        if (readU8(mobj, p++, &info->segment_size) != kOk) return kMalformed;
    }
    uint64_t n;
    if ((err = rccrash_async_dwarf_read_uleb128(mobj, p, 0, &info->code_alignment_factor, &n)) != kOk) return err;
    p += n;
    if ((err = rccrash_async_dwarf_read_sleb128(mobj, p, 0, &info->data_alignment_factor, &n)) != kOk) return err;
    p += n;
    if ((err = rccrash_async_dwarf_read_uleb128(mobj, p, 0, &info->return_address_register, &n)) != kOk)
        return err;
    p += n;

    if (info->eh_augmentation.has_eh_augmentation) {
        uint64_t data_length;
        if ((err = rccrash_async_dwarf_read_uleb128(mobj, p, 0, &data_length, &n)) != kOk) return err;
        p += n;
        // The end is fixed from the stated length before any letter is read. Parsing resumes there
        // whatever the letters consumed, so an unknown letter costs its own information and that
        // of later letters, but not the position of the instructions.
        const uint64_t data_end = p + data_length;
        if (data_end < p) return kMalformed;
        uint64_t d = p;
        bool done = false;
        // The letters and their data advance together: a walks the string after the 'z' and d
        // walks the data in the same order. For "zPLR" the data is an encoding byte and the
        // personality pointer, then the L byte, then the R byte. The personality must therefore be
        // decoded even by a caller that does not want it, as its size places the rest.
        for (uint64_t a = augmentation + 1; !done; ++a) {
            if (readU8(mobj, a, &c) != kOk) return kMalformed;
            switch (c) {
                case 'L':
                    if (readU8(mobj, d++, &info->eh_augmentation.lsda_encoding) != kOk) return kMalformed;
                    info->eh_augmentation.has_lsda_encoding = true;
                    break;
                case 'P': {
                    uint8_t encoding;
                    if (readU8(mobj, d++, &encoding) != kOk) return kMalformed;
                    W address;
                    uint64_t size;
                    if ((err = ptr_reader->read(mobj, d, 0, encoding, &address, &size)) != kOk) return err;
                    d += size;
                    info->eh_augmentation.has_personality_address = true;
                    info->eh_augmentation.personality_address = address;
                    break;
                }
                case 'R':
                    if (readU8(mobj, d++, &info->eh_augmentation.pointer_encoding) != kOk) return kMalformed;
                    info->eh_augmentation.has_pointer_encoding = true;
                    break;
                case 'S':
                    info->eh_augmentation.signal_frame = true;
                    break;
                default:
                    done = true;  // the end of the string, or a letter we do not read
                    break;
            }
        }
        p = data_end;
    }

    info->initial_instructions_offset = p - section;
    // Counted from the id, like cie_length, so the two can be subtracted. A 32-bit version 1 CIE
    // with "zR", three one-byte numbers and one byte of augmentation data uses 4 + 1 + 3 + 3 + 1 +
    // 1 = 13 bytes; with a length of 20, the remaining 7 are instructions. The check keeps the
    // subtraction from wrapping.
    const uint64_t used = p - (section + info->cie_offset);
    if (info->cie_length < used) return kMalformed;
    info->initial_instructions_length = info->cie_length - used;
    return kOk;
}

// Reads the FDE's header, follows its pointer to the CIE, and uses the CIE's pointer encoding to
// read the pc range. The FDE cannot be decoded alone: the CIE also tells whether augmentation data
// lies before the instructions. The resulting range includes pc_start and excludes pc_end.
template <typename W>
rccrash_error_t rccrash_async_dwarf_fde_info_init(rccrash_async_dwarf_fde_info_t* info,
                                                  const rccrash_async_mobject_t* mobj,
                                                  const rccrash_async_byteorder_t* bo, uint64_t fde_address,
                                                  bool debug_frame) {
    rccrash_async_memset(info, 0, sizeof(*info));
    const uint64_t section = mobj->task_address;
    if (fde_address < section) return kMalformed;
    uint64_t length, header;
    bool dwarf64;
    rccrash_error_t err = readLength(mobj, bo, fde_address, &length, &header, &dwarf64);
    if (err != kOk) return err;
    info->fde_offset = fde_address - section + header;
    info->fde_length = length;
    uint64_t p = fde_address + header;
    uint64_t cie_pointer;
    if (readId(mobj, bo, p, dwarf64, &cie_pointer) != kOk) return kMalformed;
    uint64_t cie_address;
    // The two sections store the link differently: .debug_frame holds an offset from the section
    // start, .eh_frame the distance back from this very field. An .eh_frame FDE at offset 0x18 has
    // the field at 0x1c, and a value of 0x1c there leads to the CIE at offset 0.
    if (debug_frame) {
        cie_address = section + cie_pointer;
        if (cie_address < section) return kMalformed;
    } else {
        if (cie_pointer > p) return kMalformed;
        cie_address = p - cie_pointer;
    }
    if (cie_address < section) return kMalformed;
    info->cie_offset = cie_address - section;
    p += dwarf64 ? 8 : 4;

    // No base is set on this reader, so the pc range is read with absolute or pc-relative
    // encodings; one that needs a text, data or function base ends the parse as unsupported.
    gnu_ehptr_reader<W> reader(bo);
    rccrash_async_dwarf_cie_info_t cie;
    if ((err = rccrash_async_dwarf_cie_info_init<W>(&cie, mobj, bo, &reader, cie_address)) != kOk) return err;

    const uint8_t encoding =
        cie.eh_augmentation.has_eh_augmentation && cie.eh_augmentation.has_pointer_encoding
            ? cie.eh_augmentation.pointer_encoding
            : static_cast<uint8_t>(DW_EH_PE_absptr);
    W start, range;
    uint64_t size;
    if ((err = reader.read(mobj, p, 0, encoding, &start, &size)) != kOk) return err;
    p += size;
    // The range is a byte count and not an address, so only the format bits are kept. With 0x1b
    // the start is read as pc-relative and the range as a plain 4-byte value; adding the base here
    // would make the range absurdly large.
    if ((err = reader.read(mobj, p, 0, encoding & 0x0f, &range, &size)) != kOk) return err;
    p += size;
    info->pc_start = start;
    // Added in 64 bits so that a 32-bit range running past the top of the address space shows up
    // in the check below and does not wrap to a small end.
    info->pc_end = static_cast<uint64_t>(start) + range;
    if (info->pc_end < info->pc_start || (sizeof(W) == 4 && info->pc_end > UINT32_MAX)) return kMalformed;

    // The augmentation data itself is not needed for unwinding; its length serves to find where
    // the instructions begin.
    if (cie.eh_augmentation.has_eh_augmentation) {
        uint64_t data_length;
        if ((err = rccrash_async_dwarf_read_uleb128(mobj, p, 0, &data_length, &size)) != kOk) return err;
        p += size;
        if (p + data_length < p) return kMalformed;
        p += data_length;
    }
    info->instructions_offset = p - section;
    const uint64_t used = info->instructions_offset - info->fde_offset;
    if (info->fde_length < used) return kMalformed;
    info->instructions_length = info->fde_length - used;
    return kOk;
}

template rccrash_error_t rccrash_async_dwarf_cie_info_init<uint32_t>(rccrash_async_dwarf_cie_info_t*,
                                                                     const rccrash_async_mobject_t*,
                                                                     const rccrash_async_byteorder_t*,
                                                                     const gnu_ehptr_reader<uint32_t>*, uint64_t);
template rccrash_error_t rccrash_async_dwarf_cie_info_init<uint64_t>(rccrash_async_dwarf_cie_info_t*,
                                                                     const rccrash_async_mobject_t*,
                                                                     const rccrash_async_byteorder_t*,
                                                                     const gnu_ehptr_reader<uint64_t>*, uint64_t);
template rccrash_error_t rccrash_async_dwarf_fde_info_init<uint32_t>(rccrash_async_dwarf_fde_info_t*,
                                                                     const rccrash_async_mobject_t*,
                                                                     const rccrash_async_byteorder_t*, uint64_t,
                                                                     bool);
template rccrash_error_t rccrash_async_dwarf_fde_info_init<uint64_t>(rccrash_async_dwarf_fde_info_t*,
                                                                     const rccrash_async_mobject_t*,
                                                                     const rccrash_async_byteorder_t*, uint64_t,
                                                                     bool);

// Keeps the pointers and copies nothing behind them, so the mapped section and the byte order must
// outlive the reader.
rccrash_error_t rccrash_async_dwarf_frame_reader_init(rccrash_async_dwarf_frame_reader_t* reader,
                                                      const rccrash_async_mobject_t* mobj,
                                                      const rccrash_async_byteorder_t* byteorder, bool m64,
                                                      bool debug_frame) {
    reader->mobj = mobj;
    reader->byteorder = byteorder;
    reader->m64 = m64;
    reader->debug_frame = debug_frame;
    return kOk;
}

namespace {

// Turns the reader's runtime word size into the matching template instance.
rccrash_error_t parseFde(const rccrash_async_dwarf_frame_reader_t* reader, uint64_t address,
                         rccrash_async_dwarf_fde_info_t* info) {
    return reader->m64
               ? rccrash_async_dwarf_fde_info_init<uint64_t>(info, reader->mobj, reader->byteorder, address,
                                                             reader->debug_frame)
               : rccrash_async_dwarf_fde_info_init<uint32_t>(info, reader->mobj, reader->byteorder, address,
                                                             reader->debug_frame);
}

}  // namespace

// Walks the records one after another from start_offset, which must be the start of a record. The
// cost grows with the section, so readDwarf tries the indexed lookup first. An FDE that cannot be
// parsed ends the search with its error even if a later one would cover pc. After a kNotFound,
// fde_info may hold the last FDE that was looked at.
rccrash_error_t rccrash_async_dwarf_frame_reader_find_fde(const rccrash_async_dwarf_frame_reader_t* reader,
                                                          uint64_t start_offset, uint64_t pc,
                                                          rccrash_async_dwarf_fde_info_t* fde_info) {
    const rccrash_async_mobject_t* mobj = reader->mobj;
    const uint64_t section = mobj->task_address;
    const uint64_t end = section + mobj->length;
    uint64_t entry = section + start_offset;
    if (entry < section || entry >= end) return kMalformed;
    while (entry < end) {
        uint64_t length, header;
        bool dwarf64;
        if (readLength(mobj, reader->byteorder, entry, &length, &header, &dwarf64) != kOk) return kMalformed;
        // A zero length is the terminator of the table, so anything after it is not searched.
        if (length == 0) return kNotFound;
        // A record takes up at least its 4-byte or 12-byte header, so the walk moves forward each
        // time; the test below stops a length that would wrap it backwards.
        const uint64_t next = entry + header + length;
        if (next < entry) return kMalformed;
        uint64_t id;
        if (readId(mobj, reader->byteorder, entry + header, dwarf64, &id) != kOk) return kMalformed;
        // What marks a CIE depends on the section. In .debug_frame a zero here is an ordinary link
        // to the CIE at the section start, so testing for zero in both would skip valid FDEs.
        const bool is_cie =
            reader->debug_frame ? id == (dwarf64 ? UINT64_MAX : 0xffffffffu) : id == 0;
        if (!is_cie) {
            const rccrash_error_t err = parseFde(reader, entry, fde_info);
            if (err != kOk) return err;
            if (fde_info->pc_start <= pc && pc < fde_info->pc_end) return kOk;
        }
        entry = next;
    }
    return kNotFound;
}

// Finds the FDE by binary search in the .eh_frame_hdr table. kUnsupported means the table cannot
// be used and the caller should walk the section, which is why read errors in the header are
// reported that way too. kNotFound is a final answer: the table was readable and has nothing for
// this pc.
rccrash_error_t rccrash_async_dwarf_frame_reader_find_fde_indexed(const rccrash_async_dwarf_frame_reader_t* reader,
                                                                  const rccrash_async_mobject_t* hdr, uint64_t pc,
                                                                  rccrash_async_dwarf_fde_info_t* fde_info) {
    if (reader->debug_frame || !hdr) return kUnsupported;
    const uint64_t base = hdr->task_address;
    uint8_t version, ptr_enc, count_enc, table_enc;
    if (readU8(hdr, base, &version) != kOk || readU8(hdr, base + 1, &ptr_enc) != kOk ||
        readU8(hdr, base + 2, &count_enc) != kOk || readU8(hdr, base + 3, &table_enc) != kOk)
        return kUnsupported;
    // The table the linker writes: pairs of 4-byte offsets from the header's start, sorted by pc.
    if (version != 1 || table_enc != (DW_EH_PE_datarel | DW_EH_PE_sdata4)) return kUnsupported;
    uint64_t p = base + 4;
    uint64_t size;
    if (reader->m64) {
        gnu_ehptr_reader<uint64_t> ptr(reader->byteorder);
        // Data-relative values in this header count from the header's own start, not from a data
        // section.
        ptr.set_data_base(base);
        uint64_t eh_frame, count;
        // The pointer to .eh_frame is decoded only for its size, since the count and then the
        // table follow it directly.
        if (ptr.read(hdr, p, 0, ptr_enc, &eh_frame, &size) != kOk) return kUnsupported;
        p += size;
        if (ptr.read(hdr, p, 0, count_enc, &count, &size) != kOk) return kUnsupported;
        p += size;
        // The bound keeps count * 8 from overflowing, which would map a short piece of the table
        // and let the search index beyond it.
        if (count == 0 || count > (UINT64_MAX / 8)) return kUnsupported;
        const auto* table = static_cast<const uint8_t*>(rccrash_async_mobject_remap_address(hdr, p, 0, count * 8));
        if (!table) return kUnsupported;
        const rccrash_async_byteorder_t* bo = reader->byteorder;
        // Row i is 8 bytes: which = 0 gives the function's start, which = 1 the address of its
        // FDE. Both are signed because code and frame data can lie below the header. The bytes are
        // copied out since the table need not be aligned in local memory.
        auto field = [&](uint64_t i, int which) {
            uint32_t v;
            rccrash_async_memcpy(&v, table + i * 8 + which * 4, 4);
            return base + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(bo->swap32(v))));
        };
        // Sets up the search's invariant that row low starts at or before pc. Without it a pc
        // below the first function would end at row 0 as though it belonged there.
        if (pc < field(0, 0)) return kNotFound;
        uint64_t low = 0, high = count;  // the answer lies in [low, high)
        // Row high, where it exists, starts after pc. With starts 0x1000, 0x1040 and 0x1100 and pc
        // 0x1050: mid 1 is not above pc, so low = 1; mid 2 is above it, so high = 2; row 1 is the
        // answer.
        while (high - low > 1) {
            const uint64_t mid = low + (high - low) / 2;
            if (field(mid, 0) <= pc)
                low = mid;
            else
                high = mid;
        }
        const rccrash_error_t err = parseFde(reader, field(low, 1), fde_info);
        if (err != kOk) return err;
        // The table holds starts without ends, so a pc in a gap after a function still lands on
        // that function's row. The range in the FDE decides.
        return fde_info->pc_start <= pc && pc < fde_info->pc_end ? kOk : kNotFound;
    }
    return kUnsupported;  // 32-bit targets walk the section
}

// ---- The CFA state ----

template <typename W, typename SW>
dwarf_cfa_state<W, SW>::dwarf_cfa_state() {
    // Rules live in one pool of entries linked by one-byte indexes, with kEmpty as the end mark.
    // Each saved state has its own hash buckets, and all states share the pool and its free list,
    // which at first chains every entry in order.
    rccrash_async_memset(cfa_, 0, sizeof(cfa_));
    rccrash_async_memset(count_, 0, sizeof(count_));
    rccrash_async_memset(buckets_, kEmpty, sizeof(buckets_));
    current_ = 0;
    free_ = 0;
    for (uint8_t i = 0; i < kRules; ++i) {
        pool_[i].value = 0;
        pool_[i].reg = 0;
        pool_[i].kind = RCCRASH_DWARF_CFA_REG_RULE_OFFSET;
        pool_[i].next = i + 1 < kRules ? static_cast<uint8_t>(i + 1) : static_cast<uint8_t>(kEmpty);
    }
}

// Sets or replaces a register's rule in the current state; saved states below are untouched. False
// means the shared pool is used up, and nothing has changed in that case.
template <typename W, typename SW>
bool dwarf_cfa_state<W, SW>::set_register(uint32_t dwarf_reg, rccrash_dwarf_cfa_reg_rule_t kind, W value) {
    // The walk holds a pointer to the link and not to the entry, so an empty bucket and the end of
    // a chain are handled alike: writing the new index through it attaches the entry in either
    // case.
    uint8_t* link = &buckets_[current_][dwarf_reg % kBuckets];
    while (*link != kEmpty) {
        entry_t& e = pool_[*link];
        if (e.reg == dwarf_reg) {
            e.kind = kind;
            e.value = value;
            return true;
        }
        link = &e.next;
    }
    if (free_ == kEmpty) return false;
    const uint8_t index = free_;
    free_ = pool_[index].next;
    pool_[index] = {value, dwarf_reg, kind, kEmpty};
    *link = index;
    count_[current_] += 1;
    return true;
}

// False means that the current state has no rule for the register, and the outputs are left alone.
template <typename W, typename SW>
bool dwarf_cfa_state<W, SW>::get_register_rule(uint32_t dwarf_reg, rccrash_dwarf_cfa_reg_rule_t* kind,
                                               W* value) const {
    for (uint8_t i = buckets_[current_][dwarf_reg % kBuckets]; i != kEmpty; i = pool_[i].next) {
        if (pool_[i].reg == dwarf_reg) {
            *kind = pool_[i].kind;
            *value = pool_[i].value;
            return true;
        }
    }
    return false;
}

// Takes the entry out of its chain and returns it to the shared free list. A register without a
// rule is no error. The link must be redirected before the entry's next is reused for the free
// list, or the rest of the chain would be lost.
template <typename W, typename SW>
void dwarf_cfa_state<W, SW>::remove_register(uint32_t dwarf_reg) {
    uint8_t* link = &buckets_[current_][dwarf_reg % kBuckets];
    while (*link != kEmpty) {
        const uint8_t index = *link;
        if (pool_[index].reg == dwarf_reg) {
            *link = pool_[index].next;
            pool_[index].next = free_;
            free_ = index;
            count_[current_] -= 1;
            return;
        }
        link = &pool_[index].next;
    }
}

template <typename W, typename SW>
void dwarf_cfa_state<W, SW>::set_cfa_register(uint32_t dwarf_reg, W offset) {
    cfa_[current_] = {RCCRASH_DWARF_CFA_RULE_REGISTER_OFFSET, dwarf_reg, offset, 0, 0};
}

// The offset is stored in the same unsigned word as in the unsigned form. Adding it wraps, so -16
// still moves down by 16; the kind records which form the program used.
template <typename W, typename SW>
void dwarf_cfa_state<W, SW>::set_cfa_register_signed(uint32_t dwarf_reg, SW offset) {
    cfa_[current_] = {RCCRASH_DWARF_CFA_RULE_REGISTER_SIGNED_OFFSET, dwarf_reg, static_cast<W>(offset), 0, 0};
}

template <typename W, typename SW>
void dwarf_cfa_state<W, SW>::set_cfa_expression(uint64_t address, uint64_t length) {
    cfa_[current_] = {RCCRASH_DWARF_CFA_RULE_EXPRESSION, 0, 0, address, length};
}

// Saves the current state by moving up one level and copying the CFA rule and every register rule
// there; later changes affect only the copy. Every copied rule takes a pool entry, so remembering
// a state with many rules can fail even when a level is free.
template <typename W, typename SW>
bool dwarf_cfa_state<W, SW>::push_state() {
    if (current_ + 1 >= kStates) return false;
    const uint8_t from = current_;
    current_ += 1;
    cfa_[current_] = cfa_[from];
    count_[current_] = 0;
    rccrash_async_memset(buckets_[current_], kEmpty, sizeof(buckets_[current_]));
    for (uint8_t b = 0; b < kBuckets; ++b) {
        for (uint8_t i = buckets_[from][b]; i != kEmpty; i = pool_[i].next) {
            if (!set_register(pool_[i].reg, pool_[i].kind, pool_[i].value)) {
                // Gives back the entries copied so far and returns to the state being saved, so a
                // failed push leaves the rules as they were.
                pop_state();
                return false;
            }
        }
    }
    return true;
}

// Drops the current level and frees its entries, making the saved one below current again, with
// its CFA rule. False at the bottom level, where nothing was saved.
template <typename W, typename SW>
bool dwarf_cfa_state<W, SW>::pop_state() {
    if (current_ == 0) return false;
    for (uint8_t b = 0; b < kBuckets; ++b) {
        uint8_t i = buckets_[current_][b];
        while (i != kEmpty) {
            // The next index is saved first, because linking the entry into the free list
            // overwrites it.
            const uint8_t next = pool_[i].next;
            pool_[i].next = free_;
            free_ = i;
            i = next;
        }
        buckets_[current_][b] = kEmpty;
    }
    count_[current_] = 0;
    current_ -= 1;
    return true;
}

// Yields the current state's rules bucket by bucket, not in register order. It keeps its place as
// a pool index, so the state must not be changed between calls.
template <typename W, typename SW>
bool dwarf_cfa_state_iterator<W, SW>::next(uint32_t* dwarf_reg, rccrash_dwarf_cfa_reg_rule_t* kind, W* value) {
    using S = dwarf_cfa_state<W, SW>;
    // The entry returned last time is stepped over here, at the start of the next call; if its
    // chain ends there, the loop below looks for the next bucket that is not empty.
    if (started_ && entry_ != S::kEmpty) entry_ = state_->pool_[entry_].next;
    if (!started_) {
        started_ = true;
        entry_ = state_->buckets_[state_->current_][0];
        bucket_ = 0;
    }
    while (entry_ == S::kEmpty) {
        if (++bucket_ >= S::kBuckets) return false;
        entry_ = state_->buckets_[state_->current_][bucket_];
    }
    *dwarf_reg = state_->pool_[entry_].reg;
    *kind = state_->pool_[entry_].kind;
    *value = state_->pool_[entry_].value;
    return true;
}

namespace {

// A bounded cursor over instruction or expression bytes.
struct opstream {
    const rccrash_async_mobject_t* mobj;
    const rccrash_async_byteorder_t* bo;
    uint64_t start;
    uint64_t end;
    uint64_t pos;

    rccrash_error_t init(const rccrash_async_mobject_t* m, const rccrash_async_byteorder_t* b, uint64_t base,
                         int64_t offset, uint64_t length) {
        mobj = m;
        bo = b;
        if (!addOffset(base, offset, &start)) return kMalformed;
        end = start + length;
        if (end < start) return kMalformed;
        // The whole range is checked once up front, so a program that is cut short in memory fails
        // before any of it has run. A zero length is allowed and gives a stream that is done at
        // once.
        if (length > 0 && !rccrash_async_mobject_remap_address(m, start, 0, length)) return kMalformed;
        pos = start;
        return kOk;
    }
    bool done() const { return pos >= end; }
    rccrash_error_t u8(uint8_t* v) {
        if (pos >= end) return kMalformed;
        return readU8(mobj, pos++, v);
    }
    rccrash_error_t fixed(uint8_t size, uint64_t* v) {
        // The distance is unsigned and would be huge if pos were past end, hence the second test.
        // The position moves only after a successful read.
        if (end - pos < size || pos > end) return kMalformed;
        const rccrash_error_t err = rccrash_async_dwarf_read_uintmax(mobj, bo, pos, 0, size, v);
        if (err == kOk) pos += size;
        return err;
    }
    rccrash_error_t uleb(uint64_t* v) {
        uint64_t size;
        const rccrash_error_t err = rccrash_async_dwarf_read_uleb128(mobj, pos, 0, v, &size);
        if (err != kOk) return err;
        // The number is decoded through the mapped object, which can reach beyond this stream. A
        // number that spills over the stream's end is refused here, and the position stays where
        // it was.
        if (size > end - pos) return kMalformed;
        pos += size;
        return kOk;
    }
    rccrash_error_t sleb(int64_t* v) {
        uint64_t size;
        const rccrash_error_t err = rccrash_async_dwarf_read_sleb128(mobj, pos, 0, v, &size);
        if (err != kOk) return err;
        if (size > end - pos) return kMalformed;
        pos += size;
        return kOk;
    }
    rccrash_error_t reg(uint32_t* r) {
        uint64_t v;
        const rccrash_error_t err = uleb(&v);
        if (err != kOk) return err;
        // Rules store register numbers in 32 bits; a larger number is refused because cutting it
        // down would name a different register.
        if (v > UINT32_MAX) return kUnsupported;
        *r = static_cast<uint32_t>(v);
        return kOk;
    }
    // A length-prefixed block: its body's address; the stream moves past it. A block that runs
    // past the end of the stream is malformed.
    rccrash_error_t block(uint64_t* length_address, uint64_t* body, uint64_t* length) {
        *length_address = pos;
        rccrash_error_t err = uleb(length);
        if (err != kOk) return err;
        if (*length > end - pos) return kMalformed;
        *body = pos;
        pos += *length;
        return kOk;
    }
};

}  // namespace

// Runs one instruction program over the current rules and stops at the row that covers pc; a pc of
// 0 means run to the end. It is called once for the CIE and then for the FDE, on the same state.
// On an error the rules may be half changed, and the state should be dropped.
template <typename W, typename SW>
rccrash_error_t dwarf_cfa_state<W, SW>::eval_program(const rccrash_async_mobject_t* mobj, W pc,
                                                     W initial_location, const rccrash_async_dwarf_cie_info_t* cie,
                                                     const gnu_ehptr_reader<W>* ptr_reader,
                                                     const rccrash_async_byteorder_t* bo, uint64_t base_address,
                                                     int64_t offset, uint64_t length) {
    // The rules as they stand before this program: what DW_CFA_restore goes back to.
    dwarf_cfa_state initial;
    {
        // The copy is a separate state with its own pool, so it uses none of the entries the
        // program needs. In the CIE's run it is empty; in the FDE's run it holds the CIE's rules.
        dwarf_cfa_state_iterator<W, SW> it(this);
        uint32_t r;
        rccrash_dwarf_cfa_reg_rule_t k;
        W v;
        while (it.next(&r, &k, &v))
            if (!initial.set_register(r, k, v)) return kFull;
    }
    const bool has_encoding = cie->eh_augmentation.has_eh_augmentation &&
                              cie->eh_augmentation.has_pointer_encoding && ptr_reader != nullptr;
    const uint8_t set_loc_encoding = has_encoding ? cie->eh_augmentation.pointer_encoding : static_cast<uint8_t>(DW_EH_PE_absptr);
    gnu_ehptr_reader<W> own_reader(bo);
    const gnu_ehptr_reader<W>* reader = ptr_reader ? ptr_reader : &own_reader;

    opstream s;
    rccrash_error_t err = s.init(mobj, bo, base_address, offset, length);
    if (err != kOk) return err;
    W location = initial_location;
    if (pc != 0 && pc < location) return kOk;

    const int64_t daf = cie->data_alignment_factor;
    const uint64_t caf = cie->code_alignment_factor;
    // Offsets are stored divided by the data alignment factor. A stored 2 with a factor of -8
    // becomes -16, meaning 16 bytes below the CFA. The product is taken unsigned so that extreme
    // values wrap and do not overflow a signed type.
    auto factored = [&](int64_t v) { return static_cast<W>(static_cast<uint64_t>(v) * static_cast<uint64_t>(daf)); };
    auto restoreRule = [&](uint32_t r) -> rccrash_error_t {
        rccrash_dwarf_cfa_reg_rule_t k;
        W v;
        if (initial.get_register_rule(r, &k, &v)) return set_register(r, k, v) ? kOk : kFull;
        // A register the CIE gave no rule goes back to having none, which is different from
        // keeping the one set since.
        remove_register(r);
        return kOk;
    };
    // The instructions that change just the register or just the offset need a CFA made of both.
    // After an expression there is no such pair, and they are malformed.
    auto isRegisterCfa = [&]() {
        const uint32_t kind = cfa_[current_].kind;
        return kind == RCCRASH_DWARF_CFA_RULE_REGISTER_OFFSET || kind == RCCRASH_DWARF_CFA_RULE_REGISTER_SIGNED_OFFSET;
    };

    while (!s.done()) {
        uint8_t op;
        if ((err = s.u8(&op)) != kOk) return err;
        uint32_t r = 0, r2 = 0;
        uint64_t u = 0;
        int64_t sv = 0;
        // The top two bits select three short forms that carry an operand in the low six bits;
        // zero there means the whole byte is the opcode. 0x44 advances the location by 4 code
        // units. 0x86 followed by 2, with a factor of -8, says register 6 is saved at CFA - 16.
        switch (op & 0xc0) {
            case 0x40:
                location = static_cast<W>(location + (op & 0x3f) * caf);
                break;
            case 0x80:
                if ((err = s.uleb(&u)) != kOk) return err;
                if (!set_register(op & 0x3f, RCCRASH_DWARF_CFA_REG_RULE_OFFSET, factored(static_cast<int64_t>(u))))
                    return kFull;
                break;
            case 0xc0:
                if ((err = restoreRule(op & 0x3f)) != kOk) return err;
                break;
            default:
                switch (op) {
                    case 0x00:  // nop
                        break;
                    case 0x01: {  // set_loc
                        // A set_loc operand would need a segment selector beside the address, and
                        // selectors are not read.
                        if (cie->segment_size != 0) return kUnsupported;
                        W value;
                        uint64_t size;
                        if (reader->read(mobj, s.pos, 0, set_loc_encoding, &value, &size) != kOk) return kMalformed;
                        // The pointer was read through the mapped section, so its size still has
                        // to be held against the end of this program.
                        if (size > s.end - s.pos) return kMalformed;
                        s.pos += size;
                        location = value;
                        break;
                    }
                    case 0x02:
                    case 0x03:
                    case 0x04:
                        if ((err = s.fixed(op == 0x02 ? 1 : op == 0x03 ? 2 : 4, &u)) != kOk) return err;
                        location = static_cast<W>(location + u * caf);
                        break;
                    case 0x05:
                        if ((err = s.reg(&r)) != kOk || (err = s.uleb(&u)) != kOk) return err;
                        if (!set_register(r, RCCRASH_DWARF_CFA_REG_RULE_OFFSET, factored(static_cast<int64_t>(u))))
                            return kFull;
                        break;
                    case 0x06:
                        if ((err = s.reg(&r)) != kOk) return err;
                        if ((err = restoreRule(r)) != kOk) return err;
                        break;
                    case 0x07:
                        if ((err = s.reg(&r)) != kOk) return err;
                        // An undefined register is kept as the absence of a rule, so apply_state
                        // sees it like one the program did not mention.
                        remove_register(r);
                        break;
                    case 0x08:
                        if ((err = s.reg(&r)) != kOk) return err;
                        if (!set_register(r, RCCRASH_DWARF_CFA_REG_RULE_SAME_VALUE, 0)) return kFull;
                        break;
                    case 0x09:
                        if ((err = s.reg(&r)) != kOk || (err = s.reg(&r2)) != kOk) return err;
                        // The value is a DWARF register number here and not an offset; apply_state
                        // maps it and reads that register.
                        if (!set_register(r, RCCRASH_DWARF_CFA_REG_RULE_REGISTER, r2)) return kFull;
                        break;
                    case 0x0a:
                        if (!push_state()) return kFull;
                        break;
                    case 0x0b:
                        if (!pop_state()) return kMalformed;
                        break;
                    case 0x0c:
                        if ((err = s.reg(&r)) != kOk || (err = s.uleb(&u)) != kOk) return err;
                        // The offset in this form and in 0x0e is in plain bytes; the signed forms
                        // 0x12 and 0x13 are multiplied by the data alignment factor.
                        set_cfa_register(r, static_cast<W>(u));
                        break;
                    case 0x0d:
                        if ((err = s.reg(&r)) != kOk) return err;
                        if (!isRegisterCfa()) return kMalformed;
                        // Changes the register alone, so the offset and whether it was signed
                        // carry over, as when a prologue switches the CFA from the stack pointer
                        // to the frame pointer.
                        cfa_[current_].reg = r;
                        break;
                    case 0x0e:
                        if ((err = s.uleb(&u)) != kOk) return err;
                        if (!isRegisterCfa()) return kMalformed;
                        set_cfa_register(cfa_[current_].reg, static_cast<W>(u));
                        break;
                    case 0x0f: {
                        uint64_t at, body, len;
                        if ((err = s.block(&at, &body, &len)) != kOk) return err;
                        set_cfa_expression(body, len);
                        break;
                    }
                    case 0x10:
                    case 0x16: {
                        uint64_t at, body, len;
                        if ((err = s.reg(&r)) != kOk || (err = s.block(&at, &body, &len)) != kOk) return err;
                        if (!set_register(r,
                                          op == 0x10 ? RCCRASH_DWARF_CFA_REG_RULE_EXPRESSION
                                                     : RCCRASH_DWARF_CFA_REG_RULE_VAL_EXPRESSION,
                                          static_cast<W>(at)))
                            return kFull;
                        break;
                    }
                    case 0x11:
                        if ((err = s.reg(&r)) != kOk || (err = s.sleb(&sv)) != kOk) return err;
                        if (!set_register(r, RCCRASH_DWARF_CFA_REG_RULE_OFFSET, factored(sv))) return kFull;
                        break;
                    case 0x12:
                        if ((err = s.reg(&r)) != kOk || (err = s.sleb(&sv)) != kOk) return err;
                        set_cfa_register_signed(r, static_cast<SW>(factored(sv)));
                        break;
                    case 0x13:
                        if ((err = s.sleb(&sv)) != kOk) return err;
                        if (!isRegisterCfa()) return kMalformed;
                        set_cfa_register_signed(cfa_[current_].reg, static_cast<SW>(factored(sv)));
                        break;
                    case 0x14:
                        if ((err = s.reg(&r)) != kOk || (err = s.uleb(&u)) != kOk) return err;
                        if (!set_register(r, RCCRASH_DWARF_CFA_REG_RULE_VAL_OFFSET,
                                          factored(static_cast<int64_t>(u))))
                            return kFull;
                        break;
                    case 0x15:
                        if ((err = s.reg(&r)) != kOk || (err = s.sleb(&sv)) != kOk) return err;
                        if (!set_register(r, RCCRASH_DWARF_CFA_REG_RULE_VAL_OFFSET, factored(sv))) return kFull;
                        break;
                    case 0x2e:  // GNU_args_size: the outgoing argument area; nothing to unwind
                        if ((err = s.uleb(&u)) != kOk) return err;
                        break;
                    default:
                        // The operands of an unknown opcode have unknown length, so it cannot be
                        // skipped without misreading all that follows.
                        return kUnsupported;
                }
        }
        // Rules hold from their location up to the next one, so the row for pc is complete once
        // the location has passed it. For a function at 0x1000 and pc 0x1004, rules after an
        // advance to 0x1004 still apply; an advance to 0x1005 ends the run.
        if (pc != 0 && pc < location) return kOk;
    }
    return kOk;
}

// Computes the CFA first, then each register's value in the caller. Everything is read from
// current and written to next, so the order of the rules does not matter and a rule cannot see
// another's result. If it fails, next may be partly filled.
template <typename W, typename SW>
rccrash_error_t dwarf_cfa_state<W, SW>::apply_state(rccrash_task_t task, const rccrash_async_dwarf_cie_info_t* cie,
                                                    const rccrash_async_thread_state_t* current,
                                                    const rccrash_async_byteorder_t* bo,
                                                    rccrash_async_thread_state_t* next) {
    const uint64_t greg = rccrash_async_thread_state_greg_size(current);
    rccrash_async_thread_state_copy(next, current);
    // Registers that a call may change have no known value in the caller unless a rule gives one.
    // Those left set keep the value copied from current.
    rccrash_async_thread_state_clear_volatile_regs(next);
    // Cleared so that the test at the end can tell whether a rule supplied the caller's pc; the
    // copied one would pass for a result.
    rccrash_async_thread_state_clear_reg(next, RCCRASH_REG_PC);

    W cfa;
    const cfa_rule_t& rule = cfa_[current_];
    switch (rule.kind) {
        case RCCRASH_DWARF_CFA_RULE_REGISTER_OFFSET:
        case RCCRASH_DWARF_CFA_RULE_REGISTER_SIGNED_OFFSET: {
            uint32_t regnum;
            if (!rccrash_async_thread_state_map_dwarf_reg(current, rule.reg, &regnum)) return kUnsupported;
            if (!rccrash_async_thread_state_has_reg(current, regnum)) return kNotFound;
            cfa = static_cast<W>(rccrash_async_thread_state_get_reg(current, regnum) + rule.offset);
            break;
        }
        case RCCRASH_DWARF_CFA_RULE_EXPRESSION: {
            rccrash_async_mobject_t mobj;
            rccrash_error_t err =
                rccrash_async_mobject_init(&mobj, task, rule.expression_address, rule.expression_length, true);
            if (err != kOk) return err;
            // The CFA's own expression starts with an empty stack. Register expressions below
            // start with the CFA on it, so they can only run after this.
            err = rccrash_async_dwarf_expression_eval<W>(&mobj, task, current, bo, rule.expression_address, 0,
                                                         rule.expression_length, nullptr, 0, &cfa);
            rccrash_async_mobject_free(&mobj);
            if (err != kOk) return err;
            break;
        }
        default:
            return kMalformed;
    }
    // By definition the CFA is the caller's stack pointer. It is set before the rules so that an
    // explicit rule for that register can still replace it.
    rccrash_async_thread_state_set_reg(next, RCCRASH_REG_SP, cfa);

    dwarf_cfa_state_iterator<W, SW> it(this);
    uint32_t dwarf_reg;
    rccrash_dwarf_cfa_reg_rule_t kind;
    W value;
    while (it.next(&dwarf_reg, &kind, &value)) {
        uint32_t target;
        if (!rccrash_async_thread_state_map_dwarf_reg(current, dwarf_reg, &target)) {
            // A column with no register behind it is accepted for the return address alone, whose
            // value then goes straight to the pc.
            if (dwarf_reg != cie->return_address_register) return kMalformed;
            target = RCCRASH_REG_PC;
        }
        W result = 0;
        switch (kind) {
            case RCCRASH_DWARF_CFA_REG_RULE_OFFSET: {
                W word = 0;
                // Reads the saved register from the stack: with a CFA of 0x7000 and a value of
                // -16, the word at 0x6ff0. The read takes the smaller of the register size and the
                // word size, and word starts at zero so that bytes not read are defined.
                const rccrash_error_t err = rccrash_async_task_read(task, static_cast<W>(cfa + value), 0, &word, greg < sizeof(W) ? greg : sizeof(W));
                if (err != kOk) return err;
                result = word;
                break;
            }
            case RCCRASH_DWARF_CFA_REG_RULE_VAL_OFFSET:
                // The address itself is the register's value here; nothing is loaded from it.
                result = static_cast<W>(cfa + value);
                break;
            case RCCRASH_DWARF_CFA_REG_RULE_REGISTER: {
                uint32_t source;
                if (!rccrash_async_thread_state_map_dwarf_reg(current, value, &source)) return kMalformed;
                if (!rccrash_async_thread_state_has_reg(current, source)) return kNotFound;
                result = static_cast<W>(rccrash_async_thread_state_get_reg(current, source));
                break;
            }
            case RCCRASH_DWARF_CFA_REG_RULE_EXPRESSION:
            case RCCRASH_DWARF_CFA_REG_RULE_VAL_EXPRESSION: {
                uint64_t length, size;
                // The rule has room for one word, so it holds the address of the block's length
                // prefix. The length is read again here, and the body begins right after it.
                rccrash_error_t err = rccrash_async_dwarf_read_task_uleb128(task, value, 0, &length, &size);
                if (err != kOk) return err;
                const uint64_t body = static_cast<uint64_t>(value) + size;
                rccrash_async_mobject_t mobj;
                if ((err = rccrash_async_mobject_init(&mobj, task, body, length, true)) != kOk) return err;
                const W initial = cfa;
                err = rccrash_async_dwarf_expression_eval<W>(&mobj, task, current, bo, body, 0, length, &initial, 1,
                                                             &result);
                rccrash_async_mobject_free(&mobj);
                if (err != kOk) return err;
                // Both kinds evaluate the same way and differ in meaning: for EXPRESSION the
                // result is the address where the register was saved, for VAL_EXPRESSION it is the
                // value.
                if (kind == RCCRASH_DWARF_CFA_REG_RULE_EXPRESSION) {
                    W word = 0;
                    if ((err = rccrash_async_task_read(task, result, 0, &word, greg < sizeof(W) ? greg : sizeof(W))) != kOk)
                        return err;
                    result = word;
                }
                break;
            }
            case RCCRASH_DWARF_CFA_REG_RULE_SAME_VALUE:
                // The value must be written explicitly, since a volatile register was cleared in
                // next above.
                if (!rccrash_async_thread_state_has_reg(current, target)) return kNotFound;
                result = static_cast<W>(rccrash_async_thread_state_get_reg(current, target));
                break;
        }
        rccrash_async_thread_state_set_reg(next, target, result);
        // Where the return-address column is a real register, such as a link register, the
        // restored value is also where the caller continues, so it goes to the pc as well.
        if (dwarf_reg == cie->return_address_register && target != RCCRASH_REG_PC)
            rccrash_async_thread_state_set_reg(next, RCCRASH_REG_PC, result);
    }

    if (!rccrash_async_thread_state_has_reg(next, RCCRASH_REG_PC)) {
        // A function that saved no return address: it is still in its register.
        uint32_t ra;
        if (!rccrash_async_thread_state_map_dwarf_reg(current, cie->return_address_register, &ra) ||
            !rccrash_async_thread_state_has_reg(current, ra))
            return kMalformed;
        rccrash_async_thread_state_set_reg(next, RCCRASH_REG_PC, rccrash_async_thread_state_get_reg(current, ra));
    }
    return kOk;
}

template class dwarf_cfa_state<uint32_t, int32_t>;
template class dwarf_cfa_state<uint64_t, int64_t>;
template class dwarf_cfa_state_iterator<uint32_t, int32_t>;
template class dwarf_cfa_state_iterator<uint64_t, int64_t>;

// ---- The expression machine ----

template <typename W>
rccrash_error_t rccrash_async_dwarf_expression_eval(const rccrash_async_mobject_t* mobj, rccrash_task_t task,
                                                    const rccrash_async_thread_state_t* thread_state,
                                                    const rccrash_async_byteorder_t* bo, uint64_t base_address,
                                                    int64_t offset, uint64_t length, const W* initial_stack,
                                                    uint32_t initial_count, W* result) {
    using SW = typename std::make_signed<W>::type;
    // A stack machine over words of the target's size, with its storage in a fixed local array.
    // The answer is the word on top when the bytes run out. Registers come from thread_state and
    // memory from the task; neither is changed.
    constexpr uint32_t kDepth = 100;
    constexpr unsigned kBits = sizeof(W) * 8;
    opstream s;
    rccrash_error_t err = s.init(mobj, bo, base_address, offset, length);
    if (err != kOk) return err;
    W stack[kDepth];
    uint32_t depth = 0;
    if (initial_count > kDepth) return kOverflow;
    for (uint32_t i = 0; i < initial_count; ++i) stack[depth++] = initial_stack[i];

    auto push = [&](W v) -> rccrash_error_t {
        if (depth >= kDepth) return kOverflow;
        stack[depth++] = v;
        return kOk;
    };
    // Reads an unsigned value of the given width from the task, puts it in local byte order and
    // widens it with zeros. An unreadable address is an error and ends the expression.
    auto readTask = [&](W address, uint8_t size, W* out) -> rccrash_error_t {
        uint64_t raw = 0;
        rccrash_error_t e;
        switch (size) {
            case 1: {
                uint8_t v;
                e = rccrash_async_task_read(task, address, 0, &v, 1);
                raw = v;
                break;
            }
            case 2: {
                uint16_t v;
                e = rccrash_async_task_read(task, address, 0, &v, 2);
                raw = bo->swap16(v);
                break;
            }
            case 4: {
                uint32_t v;
                e = rccrash_async_task_read(task, address, 0, &v, 4);
                raw = bo->swap32(v);
                break;
            }
            case 8: {
                uint64_t v;
                e = rccrash_async_task_read(task, address, 0, &v, 8);
                raw = bo->swap64(v);
                break;
            }
            default:
                return kMalformed;
        }
        if (e != kOk) return e;
        *out = static_cast<W>(raw);
        return kOk;
    };
    auto regValue = [&](uint64_t dwarf_reg, W* out) -> rccrash_error_t {
        uint32_t regnum;
        if (!rccrash_async_thread_state_map_dwarf_reg(thread_state, dwarf_reg, &regnum)) return kUnsupported;
        if (!rccrash_async_thread_state_has_reg(thread_state, regnum)) return kNotFound;
        *out = static_cast<W>(rccrash_async_thread_state_get_reg(thread_state, regnum));
        return kOk;
    };

    // Branches and skips may go backwards, so an expression can loop; a crash handler must not.
    // No expression of a real call-frame table runs anywhere near this many operations.
    constexpr uint32_t kMaxOperations = 10000;
    uint32_t operations = 0;
    while (!s.done()) {
        if (++operations > kMaxOperations) return kMalformed;
        uint8_t op;
        if ((err = s.u8(&op)) != kOk) return err;
        if (op < 0x06 || op > 0x96) return kUnsupported;
        uint64_t u;
        int64_t sv;
        if (op >= 0x30 && op <= 0x4f) {
            // The opcode carries its own constant: 0x38 pushes 8.
            if ((err = push(static_cast<W>(op - 0x30))) != kOk) return err;
            continue;
        }
        if ((op >= 0x70 && op <= 0x8f) || op == 0x92) {
            // The short forms hold the register number in the opcode, and 0x92 has it as an
            // operand. The bytes 0x77 0x08 push register 7 plus 8. For 0x92 the subtraction means
            // nothing, and the value is overwritten by the next line.
            uint64_t reg = op - 0x70u;
            if (op == 0x92 && (err = s.uleb(&reg)) != kOk) return err;
            if ((err = s.sleb(&sv)) != kOk) return err;
            W v;
            if ((err = regValue(reg, &v)) != kOk) return err;
            if ((err = push(static_cast<W>(v + static_cast<W>(sv)))) != kOk) return err;
            continue;
        }
        switch (op) {
            case 0x06:  // deref
            case 0x18:  // xderef: one address space; the space operand is dropped
            case 0x94:  // deref_size
            case 0x95: {  // xderef_size
                uint8_t size = sizeof(W);
                if (op == 0x94 || op == 0x95) {
                    if ((err = s.u8(&size)) != kOk) return err;
                    if (size != 1 && size != 2 && size != 4 && size != 8) return kMalformed;
                }
                const bool x = op == 0x18 || op == 0x95;
                if (depth < (x ? 2u : 1u)) return x ? kMalformed : kOverflow;
                W address = stack[depth - 1];
                if (x) depth -= 1;
                W v;
                // A size above the target's word is cut to the word. For the two-operand forms the
                // address has just been popped, so the result overwrites the space operand in the
                // slot below it.
                if ((err = readTask(address, size > sizeof(W) ? sizeof(W) : size, &v)) != kOk) return err;
                stack[depth - 1] = v;
                break;
            }
            case 0x08:
            case 0x09:
            case 0x0a:
            case 0x0b:
            case 0x0c:
            case 0x0d:
            case 0x0e:
            case 0x0f: {
                // Opcodes come in pairs of unsigned and signed for each width: 0x08 and 0x09 read
                // 1 byte, 0x0a and 0x0b 2, 0x0c and 0x0d 4, 0x0e and 0x0f 8.
                const uint8_t size = static_cast<uint8_t>(1u << ((op - 0x08) / 2));
                if ((err = s.fixed(size, &u)) != kOk) return err;
                if ((op - 0x08) % 2 == 1 && size < 8) {
                    // Moves the value's sign bit to bit 63 and back down with an arithmetic shift.
                    // For a 1-byte 0xff the shift is 56, and the result is -1 where the unsigned
                    // form would push 255.
                    const unsigned shift = 64 - size * 8;
                    u = static_cast<uint64_t>(static_cast<int64_t>(u << shift) >> shift);
                }
                if ((err = push(static_cast<W>(u))) != kOk) return err;
                break;
            }
            case 0x10:
                if ((err = s.uleb(&u)) != kOk || (err = push(static_cast<W>(u))) != kOk) return err;
                break;
            case 0x11:
                if ((err = s.sleb(&sv)) != kOk || (err = push(static_cast<W>(sv))) != kOk) return err;
                break;
            case 0x12:  // dup
                if (depth < 1) return kMalformed;
                if (depth >= kDepth) return kMalformed;
                stack[depth] = stack[depth - 1];
                depth += 1;
                break;
            case 0x13:  // drop
                if (depth < 1) return kMalformed;
                depth -= 1;
                break;
            case 0x14:  // over
                if (depth < 2) return kMalformed;
                if ((err = push(stack[depth - 2])) != kOk) return err;
                break;
            case 0x15: {  // pick
                uint8_t index;
                if ((err = s.u8(&index)) != kOk) return err;
                // Index 0 is the top of the stack, so 0 acts like dup and 1 like over.
                if (index >= depth) return kMalformed;
                if ((err = push(stack[depth - 1 - index])) != kOk) return err;
                break;
            }
            case 0x16: {  // swap
                if (depth < 2) return kMalformed;
                const W t = stack[depth - 1];
                stack[depth - 1] = stack[depth - 2];
                stack[depth - 2] = t;
                break;
            }
            case 0x17: {  // rot: the top moves down two places
                if (depth < 3) return kMalformed;
                // From the bottom up, a b c becomes c a b.
                const W t = stack[depth - 1];
                stack[depth - 1] = stack[depth - 2];
                stack[depth - 2] = stack[depth - 3];
                stack[depth - 3] = t;
                break;
            }
            case 0x19:  // abs
            case 0x1f:  // neg
            case 0x20: {  // not
                if (depth < 1) return kOverflow;
                W& v = stack[depth - 1];
                // Negation is done on the unsigned word, so the most negative value wraps to
                // itself where a signed negation would overflow.
                if (op == 0x19)
                    v = static_cast<SW>(v) < 0 ? static_cast<W>(0 - v) : v;
                else if (op == 0x1f)
                    v = static_cast<W>(0 - v);
                else
                    v = static_cast<W>(~v);
                break;
            }
            case 0x23:  // plus_uconst
                if ((err = s.uleb(&u)) != kOk) return err;
                if (depth < 1) return kOverflow;
                stack[depth - 1] = static_cast<W>(stack[depth - 1] + u);
                break;
            case 0x1a:
            case 0x1b:
            case 0x1c:
            case 0x1d:
            case 0x1e:
            case 0x21:
            case 0x22:
            case 0x24:
            case 0x25:
            case 0x26:
            case 0x27:
            case 0x29:
            case 0x2a:
            case 0x2b:
            case 0x2c:
            case 0x2d:
            case 0x2e: {
                if (depth < 2) return kOverflow;
                // The top is the right-hand operand: pushing 10, then 3, then minus gives 7. The
                // result replaces both.
                const W b = stack[depth - 1];
                const W a = stack[depth - 2];
                W v = 0;
                switch (op) {
                    case 0x1a: v = a & b; break;
                    case 0x1b:
                        // A division by zero here could raise a signal inside the crash handler,
                        // so it is refused first; the remainder has the same test.
                        if (b == 0) return kMalformed;
                        v = a / b;
                        break;
                    case 0x1c: v = static_cast<W>(a - b); break;
                    case 0x1d:
                        if (b == 0) return kMalformed;
                        v = a % b;
                        break;
                    case 0x1e: v = static_cast<W>(a * b); break;
                    case 0x21: v = a | b; break;
                    case 0x22: v = static_cast<W>(a + b); break;
                    // The count is taken modulo the word's width, because C++ leaves a shift by
                    // the full width or more undefined. In a 64-bit expression, a count of 65
                    // shifts by 1.
                    case 0x24: v = static_cast<W>(a << (b % kBits)); break;
                    case 0x25: v = static_cast<W>(a >> (b % kBits)); break;
                    case 0x26: v = static_cast<W>(static_cast<SW>(a) >> (b % kBits)); break;
                    case 0x27: v = a ^ b; break;
                    case 0x29: v = a == b; break;
                    case 0x2a: v = a >= b; break;
                    case 0x2b: v = a > b; break;
                    case 0x2c: v = a <= b; break;
                    case 0x2d: v = a < b; break;
                    default: v = a != b; break;
                }
                depth -= 1;
                stack[depth - 1] = v;
                break;
            }
            case 0x28:    // bra
            case 0x2f: {  // skip
                uint64_t raw;
                if ((err = s.fixed(2, &raw)) != kOk) return err;
                const int16_t delta = static_cast<int16_t>(raw);
                bool jump = true;
                if (op == 0x28) {
                    if (depth < 1) return kOverflow;
                    // The condition is popped whether or not the branch is taken, so both paths
                    // continue with the same depth.
                    jump = stack[--depth] != 0;
                }
                if (jump) {
                    // The distance counts from the byte after the 2-byte operand, so -3 leads back
                    // to the branch opcode itself. Landing exactly on the end is allowed and
                    // finishes the expression; anywhere outside its bytes is malformed.
                    const uint64_t target = s.pos + static_cast<uint64_t>(static_cast<int64_t>(delta));
                    if (target < s.start || target > s.end) return kMalformed;
                    s.pos = target;
                }
                break;
            }
            case 0x96:  // nop
                break;
            default:  // 0x07, reg0..31, regx, fbreg, piece
                return kUnsupported;
        }
    }
    if (depth == 0) return kMalformed;
    *result = stack[depth - 1];
    return kOk;
}

template rccrash_error_t rccrash_async_dwarf_expression_eval<uint32_t>(
    const rccrash_async_mobject_t*, rccrash_task_t, const rccrash_async_thread_state_t*,
    const rccrash_async_byteorder_t*, uint64_t, int64_t, uint64_t, const uint32_t*, uint32_t, uint32_t*);
template rccrash_error_t rccrash_async_dwarf_expression_eval<uint64_t>(
    const rccrash_async_mobject_t*, rccrash_task_t, const rccrash_async_thread_state_t*,
    const rccrash_async_byteorder_t*, uint64_t, int64_t, uint64_t, const uint64_t*, uint32_t, uint64_t*);

}  // namespace async
}  // namespace RVZ
}  // namespace rccrash

// ---- The frame reader ----

namespace {

using namespace rccrash::RVZ::async;

// The whole path for one frame in one section: find the FDE, parse its CIE, run both programs,
// apply the rules. Failures before the rules are applied give NO_INFO or, for a reader that cannot
// be set up, INVALID; a rule table that cannot be applied gives END. The caller keeps ownership of
// the mapped objects.
template <typename W, typename SW>
rccrash_frame_status_t readDwarf(rccrash_task_t task, const rccrash_async_image_t* image,
                                 const rccrash_async_mobject_t* section, const rccrash_async_mobject_t* hdr,
                                 bool debug_frame, uint64_t pc, const rccrash_async_thread_state_t* current,
                                 rccrash_async_thread_state_t* next, const uint64_t* fde_offset = nullptr) {
    const rccrash_async_byteorder_t* bo = rccrash_async_image_byteorder(image);
    gnu_ehptr_reader<W> ptr(bo);
    dwarf_cfa_state<W, SW> state;
    rccrash_async_dwarf_frame_reader_t reader;
    if (rccrash_async_dwarf_frame_reader_init(&reader, section, bo, sizeof(W) == 8, debug_frame) != RCCRASH_ERROR_NONE)
        return RCCRASH_FRAME_INVALID;
    rccrash_async_dwarf_fde_info_t fde;
    const uint64_t base = section->task_address;
    rccrash_error_t err;
    if (fde_offset) {
        // A given record (named by a compact unwind entry): it must be an FDE that covers pc.
        const uint64_t entry = base + *fde_offset;
        uint64_t length, header, id;
        bool dwarf64;
        if (entry < base || readLength(section, bo, entry, &length, &header, &dwarf64) != RCCRASH_ERROR_NONE ||
            length == 0 || readId(section, bo, entry + header, dwarf64, &id) != RCCRASH_ERROR_NONE || id == 0)
            return RCCRASH_FRAME_NO_INFO;
        err = parseFde(&reader, entry, &fde);
        if (err == RCCRASH_ERROR_NONE && !(fde.pc_start <= pc && pc < fde.pc_end)) err = RCCRASH_ERROR_NOT_FOUND;
    } else {
        err = rccrash_async_dwarf_frame_reader_find_fde_indexed(&reader, hdr, pc, &fde);
        // Only the unsupported answer leads to the full walk. A kNotFound from the table stands,
        // which spares a walk through the whole section for a pc that no function covers.
        if (err == RCCRASH_ERROR_NOT_SUPPORTED) err = rccrash_async_dwarf_frame_reader_find_fde(&reader, 0, pc, &fde);
    }
    if (err != RCCRASH_ERROR_NONE) return RCCRASH_FRAME_NO_INFO;
    rccrash_async_dwarf_cie_info_t cie;
    // Parsed again because the FDE's info keeps the CIE's offset and not its contents, and the
    // programs need its factors and encodings.
    if (rccrash_async_dwarf_cie_info_init<W>(&cie, section, bo, &ptr, base + fde.cie_offset) != RCCRASH_ERROR_NONE)
        return RCCRASH_FRAME_NO_INFO;
    const W location = static_cast<W>(fde.pc_start);
    // The short-circuit keeps the order: the CIE's defaults are in place before the FDE's program
    // starts and takes its snapshot for restore. Swapping the calls would let the defaults
    // overwrite the function's own rules.
    if (state.eval_program(section, static_cast<W>(pc), location, &cie, &ptr, bo, base,
                           static_cast<int64_t>(cie.initial_instructions_offset),
                           cie.initial_instructions_length) != RCCRASH_ERROR_NONE ||
        state.eval_program(section, static_cast<W>(pc), location, &cie, &ptr, bo, base,
                           static_cast<int64_t>(fde.instructions_offset),
                           fde.instructions_length) != RCCRASH_ERROR_NONE)
        return RCCRASH_FRAME_NO_INFO;
    if (state.apply_state(task, &cie, current, bo, next) != RCCRASH_ERROR_NONE) return RCCRASH_FRAME_END;
    // Below a signal frame the pc is where the thread was interrupted, not a return address.
    next->pc_is_return_address = !cie.eh_augmentation.signal_frame;
    return RCCRASH_FRAME_OK;
}

}  // namespace

// True means that mobj is mapped and the caller must free it. On false there is nothing to free,
// and lookups go through the section walk.
bool rccrash_async_dwarf_map_eh_frame_hdr(const rccrash_async_image_t* image, rccrash_task_t task,
                                          rccrash_async_mobject_t* mobj) {
    if (image->kind != RCCRASH_IMAGE_ELF) return false;
    const rccrash_async_elf_t* elf = &image->elf;
    if (elf->eh_frame_hdr_size == 0) return false;
    return rccrash_async_mobject_init(mobj, task, elf->eh_frame_hdr, elf->eh_frame_hdr_size, true) ==
           RCCRASH_ERROR_NONE;
}

// Steps from current to its caller using the image that contains the pc. The unnamed thread state
// is not used.
rccrash_frame_status_t rccrash_frame_read_dwarf(rccrash_task_t task, rccrash_async_image_list_t* image_list,
                                                const rccrash_async_thread_state_t* current,
                                                const rccrash_async_thread_state_t*,
                                                rccrash_async_thread_state_t* next) {
    if (!rccrash_async_thread_state_has_reg(current, RCCRASH_REG_PC)) return RCCRASH_FRAME_BAD;
    if (!image_list) return RCCRASH_FRAME_NO_INFO;
    uint64_t pc = rccrash_async_thread_state_get_reg(current, RCCRASH_REG_PC);
    // A caller's pc is a return address: the call itself lies just before it.
    if (current->pc_is_return_address && pc > 0) pc -= 1;

    // The image found below is used until the mark is cleared at the end. There is no return in
    // between, and a new one would have to clear the mark and free the mappings first.
    rccrash_async_image_list_set_reading(image_list, true);
    rccrash_frame_status_t status = RCCRASH_FRAME_NO_INFO;
    rccrash_async_image_t* image = rccrash_async_image_containing_address(image_list, pc);
    if (image) {
        rccrash_async_mobject_t section;
        bool debug_frame = false;
        bool mapped = rccrash_async_image_map_section_for_walk(image, task, "__TEXT", "__eh_frame", &section) ==
                      RCCRASH_ERROR_NONE;
        if (!mapped) {
            // The flag must match the section that was mapped, as it decides how CIEs are
            // recognised and how FDEs point to them.
            debug_frame = true;
            mapped = rccrash_async_image_map_section_for_walk(image, task, "__DWARF", "__debug_frame", &section) ==
                     RCCRASH_ERROR_NONE;
        }
        if (!mapped) {
            // An image without either section ends the walk by this method, unlike a pc in no
            // known image, which stays NO_INFO.
            status = RCCRASH_FRAME_END;
        } else {
            // The sorted search table of .eh_frame_hdr, where the image has one.
            rccrash_async_mobject_t hdr;
            const bool has_hdr = !debug_frame && rccrash_async_dwarf_map_eh_frame_hdr(image, task, &hdr);
            // The word size of the image selects the instance. The 32-bit one gets no search
            // table, since the indexed lookup handles 64-bit targets only.
            status = rccrash_async_image_m64(image)
                         ? readDwarf<uint64_t, int64_t>(task, image, &section, has_hdr ? &hdr : nullptr, debug_frame,
                                                        pc, current, next)
                         : readDwarf<uint32_t, int32_t>(task, image, &section, nullptr, debug_frame, pc, current,
                                                        next);
            // hdr is initialised only when the mapping succeeded, so it may be freed only then.
            if (has_hdr) rccrash_async_mobject_free(&hdr);
            rccrash_async_mobject_free(&section);
        }
    }
    rccrash_async_image_list_set_reading(image_list, false);
    return status;
}

// Unwinds with an FDE the caller has already located, given as the offset of its length field in
// .eh_frame, so no search takes place. pc is used as passed: for a return address the caller must
// already have stepped back into the call.
rccrash_frame_status_t rccrash_async_dwarf_read_fde_at(rccrash_task_t task, const rccrash_async_image_t* image,
                                                       uint64_t fde_offset, uint64_t pc,
                                                       const rccrash_async_thread_state_t* current,
                                                       rccrash_async_thread_state_t* next) {
    rccrash_async_mobject_t section;
    if (rccrash_async_image_map_section(image, "__TEXT", "__eh_frame", &section) != RCCRASH_ERROR_NONE)
        return RCCRASH_FRAME_NO_INFO;
    const rccrash_frame_status_t status =
        rccrash_async_image_m64(image)
            ? readDwarf<uint64_t, int64_t>(task, image, &section, nullptr, false, pc, current, next, &fde_offset)
            : readDwarf<uint32_t, int32_t>(task, image, &section, nullptr, false, pc, current, next, &fde_offset);
    rccrash_async_mobject_free(&section);
    return status;
}
