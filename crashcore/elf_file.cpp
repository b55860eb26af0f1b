/*
 * Finds the GNU build ID and the symbol table of an ELF image held in memory, 32- or 64-bit and in
 * either byte order. The parser takes the word size and byte order from the identification bytes,
 * then walks the section headers through a bounds-checked reader. It records file offsets and
 * sizes rather than pointers, so the caller needs the same bytes to reach the symbols. A separate
 * routine decodes one symbol entry at a time, given the word size and byte order that parsing
 * found.
 */
#include "crashcore/elf_file.h"

#include <string.h>

namespace {

constexpr uint32_t SHT_SYMTAB_ = 2, SHT_NOTE_ = 7;

// The ok flag is sticky: after one range fails, later reads yield 0, so a caller can make several
// reads and test ok once.
struct FileReader {
    const uint8_t* bytes;
    size_t size;
    const rccrash_async_byteorder_t* order;
    bool ok = true;
    bool has(uint64_t offset, uint64_t length) {
        // Comparing length with size - offset, after ruling out offset > size, keeps huge values
        // from wrapping as offset + length could.
        if (offset > size || length > size - offset) ok = false;
        return ok;
    }
    uint16_t u16(uint64_t at) {
        uint16_t v = 0;
        if (has(at, 2)) memcpy(&v, bytes + at, 2);
        return order->swap16(v);
    }
    uint32_t u32(uint64_t at) {
        uint32_t v = 0;
        if (has(at, 4)) memcpy(&v, bytes + at, 4);
        return order->swap32(v);
    }
    uint64_t u64(uint64_t at) {
        uint64_t v = 0;
        if (has(at, 8)) memcpy(&v, bytes + at, 8);
        return order->swap64(v);
    }
    uint64_t word(bool m64, uint64_t at) { return m64 ? u64(at) : u32(at); }
};

}  // namespace

// Does no bounds check: entry must have 24 readable bytes when m64 is set, otherwise 16. The
// 64-bit layout puts info and shndx ahead of value and size, hence the two branches. memcpy allows
// unaligned entries.
void rccrash_elf_read_symbol(const uint8_t* entry, bool m64, const rccrash_async_byteorder_t* byteorder,
                             rccrash_elf_symbol_t* s) {
    uint32_t name;
    uint16_t shndx;
    memcpy(&name, entry, 4);
    s->name = byteorder->swap32(name);
    uint8_t info;
    if (m64) {
        info = entry[4];
        memcpy(&shndx, entry + 6, 2);
        uint64_t value, size;
        memcpy(&value, entry + 8, 8);
        memcpy(&size, entry + 16, 8);
        s->value = byteorder->swap64(value);
        s->size = byteorder->swap64(size);
    } else {
        uint32_t value, size;
        memcpy(&value, entry + 4, 4);
        memcpy(&size, entry + 8, 4);
        info = entry[12];
        memcpy(&shndx, entry + 14, 2);
        s->value = byteorder->swap32(value);
        s->size = byteorder->swap32(size);
    }
    s->shndx = byteorder->swap16(shndx);
    // One byte packs both: 0x12 gives type 2 and bind 1.
    s->type = info & 0x0f;
    s->bind = info >> 4;
}

// A false return can leave info partly filled. True does not promise a build ID or symbols; check
// build_id_length and symtab.count.
bool rccrash_elf_file_parse(const uint8_t* bytes, size_t size, rccrash_elf_file_info_t* info) {
    memset(info, 0, sizeof(*info));
    if (size < 52 || bytes[0] != 0x7f || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F') return false;
    if ((bytes[4] != 1 && bytes[4] != 2) || (bytes[5] != 1 && bytes[5] != 2)) return false;
    info->m64 = bytes[4] == 2;
    const bool host_little = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
    info->byteorder =
        (bytes[5] == 1) == host_little ? rccrash_async_byteorder_direct() : rccrash_async_byteorder_swapped();
    FileReader r{bytes, size, info->byteorder};
    const bool m64 = info->m64;
    const uint64_t shoff = m64 ? r.u64(40) : r.u32(32);
    const uint16_t shentsize = r.u16(m64 ? 58 : 46);
    const uint16_t shnum = r.u16(m64 ? 60 : 48);
    if (!r.ok) return false;
    if (shnum == 0) return true;  // no sections: nothing more to find
    // Entries must be large enough for the last field read below (56 + 8 = 64, or 36 + 4 = 40).
    // With the whole table checked here, any index below shnum is readable.
    if (shentsize < (m64 ? 64 : 40) || !r.has(shoff, static_cast<uint64_t>(shentsize) * shnum)) return false;

    auto section = [&](uint32_t index, uint32_t* type, uint64_t* offset, uint64_t* sz, uint32_t* link,
                       uint64_t* entsize) {
        const uint64_t at = shoff + static_cast<uint64_t>(index) * shentsize;
        *type = r.u32(at + 4);
        if (m64) {
            *offset = r.u64(at + 24);
            *sz = r.u64(at + 32);
            *link = r.u32(at + 40);
            *entsize = r.u64(at + 56);
        } else {
            *offset = r.u32(at + 16);
            *sz = r.u32(at + 20);
            *link = r.u32(at + 24);
            *entsize = r.u32(at + 36);
        }
    };

    for (uint32_t i = 0; i < shnum; ++i) {
        uint32_t type, link;
        uint64_t offset, sz, entsize;
        section(i, &type, &offset, &sz, &link, &entsize);
        if (!r.ok) return false;
        if (type == SHT_NOTE_ && info->build_id_length == 0 && r.has(offset, sz)) {
            uint64_t at = 0;
            while (at + 12 <= sz) {
                const uint32_t namesz = r.u32(offset + at);
                const uint32_t descsz = r.u32(offset + at + 4);
                const uint32_t ntype = r.u32(offset + at + 8);
                // Name and descriptor are each padded to 4 bytes: at 0, namesz 4 and descsz 20
                // give desc_at 16 and next 36. Widening to 64 bits first keeps the rounding from
                // wrapping.
                const uint64_t desc_at = at + 12 + ((static_cast<uint64_t>(namesz) + 3) & ~3ull);
                const uint64_t next = desc_at + ((static_cast<uint64_t>(descsz) + 3) & ~3ull);
                if (next > sz) break;
                if (ntype == 3 && namesz == 4 && memcmp(bytes + offset + at + 12, "GNU", 4) == 0) {
                    // A longer ID is cut to the buffer's capacity.
                    const uint32_t n = descsz < RCCRASH_ELF_BUILD_ID_MAX ? descsz : RCCRASH_ELF_BUILD_ID_MAX;
                    memcpy(info->build_id, bytes + offset + desc_at, n);
                    info->build_id_length = n;
                    break;
                }
                at = next;
            }
        } else if (type == SHT_SYMTAB_ && info->symtab.count == 0) {
            const uint64_t want = m64 ? 24 : 16;
            // The minimum entsize also rules out dividing by zero below, and link must be a valid
            // index before its header is read.
            if (entsize < want || link >= shnum || !r.has(offset, sz)) continue;
            uint32_t str_type, str_link;
            uint64_t str_offset, str_size, str_entsize;
            section(link, &str_type, &str_offset, &str_size, &str_link, &str_entsize);
            if (!r.ok || !r.has(str_offset, str_size)) return false;
            // entsize is kept as the stride, since entries may be larger than the fields decoded.
            info->symtab = {offset, sz / entsize, entsize, str_offset, str_size};
        }
    }
    r.ok = true;
    return true;
}
