#include "crashcore/elf_image.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <vector>

#include "crashcore/elf_file.h"

namespace {

constexpr uint32_t PT_LOAD_ = 1, PT_DYNAMIC_ = 2, PT_NOTE_ = 4, PT_GNU_EH_FRAME_ = 0x6474e550;
constexpr uint32_t PF_X_ = 1;
constexpr int64_t DT_NULL_ = 0, DT_HASH_ = 4, DT_STRTAB_ = 5, DT_SYMTAB_ = 6, DT_STRSZ_ = 10, DT_SYMENT_ = 11,
                  DT_GNU_HASH_ = 0x6ffffef5;
constexpr uint16_t EM_386_ = 3, EM_ARM_ = 40, EM_X86_64_ = 62, EM_AARCH64_ = 183;
constexpr uint64_t kMaxSymbols = 1u << 24;

struct Reader {
    rccrash_task_t task;
    const rccrash_async_byteorder_t* order;
    bool ok = true;
    uint8_t u8(uint64_t addr) {
        uint8_t v = 0;
        if (rccrash_async_task_read(task, addr, 0, &v, 1) != RCCRASH_ERROR_NONE) ok = false;
        return v;
    }
    uint16_t u16(uint64_t addr) {
        uint16_t v = 0;
        if (rccrash_async_task_read(task, addr, 0, &v, 2) != RCCRASH_ERROR_NONE) ok = false;
        return order->swap16(v);
    }
    uint32_t u32(uint64_t addr) {
        uint32_t v = 0;
        if (rccrash_async_task_read(task, addr, 0, &v, 4) != RCCRASH_ERROR_NONE) ok = false;
        return order->swap32(v);
    }
    uint64_t u64(uint64_t addr) {
        uint64_t v = 0;
        if (rccrash_async_task_read(task, addr, 0, &v, 8) != RCCRASH_ERROR_NONE) ok = false;
        return order->swap64(v);
    }
    uint64_t word(bool m64, uint64_t addr) { return m64 ? u64(addr) : u32(addr); }
};

bool machineToCpu(uint16_t machine, uint32_t* type, uint32_t* subtype) {
    switch (machine) {
        case EM_X86_64_:
            *type = RCCRASH_CPU_TYPE_X86_64;
            *subtype = RCCRASH_CPU_SUBTYPE_X86_ALL;
            return true;
        case EM_AARCH64_:
            *type = RCCRASH_CPU_TYPE_ARM64;
            *subtype = RCCRASH_CPU_SUBTYPE_ARM64_ALL;
            return true;
        case EM_386_:
            *type = RCCRASH_CPU_TYPE_X86;
            *subtype = RCCRASH_CPU_SUBTYPE_X86_ALL;
            return true;
        case EM_ARM_:
            *type = RCCRASH_CPU_TYPE_ARM;
            *subtype = RCCRASH_CPU_SUBTYPE_ARM_V7;
            return true;
        default:
            return false;
    }
}

// Reads one pointer of the .eh_frame_hdr encodings; false for an encoding we do not read.
bool readEncodedPointer(Reader& r, bool m64, uint64_t at, uint8_t encoding, uint64_t section, uint64_t* out) {
    uint64_t value;
    switch (encoding & 0x0f) {
        case 0x00:
            value = r.word(m64, at);
            break;
        case 0x02:
            value = r.u16(at);
            break;
        case 0x03:
            value = r.u32(at);
            break;
        case 0x04:
            value = r.u64(at);
            break;
        case 0x0a:
            value = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(r.u16(at))));
            break;
        case 0x0b:
            value = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(r.u32(at))));
            break;
        case 0x0c:
            value = r.u64(at);
            break;
        default:
            return false;
    }
    switch (encoding & 0x70) {
        case 0x00:
            break;
        case 0x10:
            value += at;
            break;  // pc-relative
        case 0x30:
            value += section;
            break;  // relative to .eh_frame_hdr
        default:
            return false;
    }
    if (encoding & 0x80) return false;  // indirect: not used for eh_frame_ptr
    *out = value;
    return r.ok;
}

void readBuildId(Reader& r, rccrash_async_elf_t* image, uint64_t start, uint64_t size) {
    uint64_t at = 0;
    while (at + 12 <= size && image->build_id_length == 0) {
        const uint32_t namesz = r.u32(start + at);
        const uint32_t descsz = r.u32(start + at + 4);
        const uint32_t type = r.u32(start + at + 8);
        if (!r.ok) return;
        const uint64_t name_at = at + 12;
        const uint64_t desc_at = name_at + ((static_cast<uint64_t>(namesz) + 3) & ~3ull);
        const uint64_t next = desc_at + ((static_cast<uint64_t>(descsz) + 3) & ~3ull);
        if (next > size) return;
        if (type == 3 && namesz == 4 && r.u32(start + name_at) == r.order->swap32(0x00554e47) /* "GNU\0" */) {
            const uint32_t n = descsz < RCCRASH_ELF_BUILD_ID_MAX ? descsz : RCCRASH_ELF_BUILD_ID_MAX;
            if (rccrash_async_task_read(r.task, start + desc_at, 0, image->build_id, n) == RCCRASH_ERROR_NONE)
                image->build_id_length = n;
            return;
        }
        at = next;
    }
}

uint64_t gnuHashCount(Reader& r, bool m64, uint64_t table) {
    const uint32_t nbuckets = r.u32(table);
    const uint32_t symoffset = r.u32(table + 4);
    const uint32_t bloom_size = r.u32(table + 8);
    if (!r.ok || nbuckets == 0 || nbuckets > kMaxSymbols || bloom_size > kMaxSymbols) return 0;
    const uint64_t buckets = table + 16 + static_cast<uint64_t>(bloom_size) * (m64 ? 8 : 4);
    uint32_t last = 0;
    for (uint32_t i = 0; i < nbuckets; ++i) {
        const uint32_t b = r.u32(buckets + 4ull * i);
        if (!r.ok) return 0;
        if (b > last) last = b;
    }
    if (last < symoffset) return symoffset;
    const uint64_t chains = buckets + 4ull * nbuckets;
    for (uint64_t index = last; index < kMaxSymbols; ++index) {
        const uint32_t chain = r.u32(chains + 4 * (index - symoffset));
        if (!r.ok) return 0;
        if (chain & 1) return index + 1;
    }
    return 0;
}

void readDynamic(Reader& r, rccrash_async_elf_t* image, uint64_t start, uint64_t size) {
    const uint64_t entry = image->m64 ? 16 : 8;
    uint64_t symtab = 0, strtab = 0, strsz = 0, syment = 0, hash = 0, gnu_hash = 0;
    for (uint64_t at = 0; at + entry <= size; at += entry) {
        const int64_t tag =
            image->m64 ? static_cast<int64_t>(r.u64(start + at)) : static_cast<int32_t>(r.u32(start + at));
        const uint64_t value = r.word(image->m64, start + at + entry / 2);
        if (!r.ok || tag == DT_NULL_) break;
        switch (tag) {
            case DT_SYMTAB_:
                symtab = value;
                break;
            case DT_STRTAB_:
                strtab = value;
                break;
            case DT_STRSZ_:
                strsz = value;
                break;
            case DT_SYMENT_:
                syment = value;
                break;
            case DT_HASH_:
                hash = value;
                break;
            case DT_GNU_HASH_:
                gnu_hash = value;
                break;
            default:
                break;
        }
    }
    // The loader rewrites most of these to absolute addresses; some objects (the vDSO) keep them
    // relative to the load bias.
    const auto absolute = [&](uint64_t p) {
        return (p != 0 && image->bias > 0 && p < static_cast<uint64_t>(image->bias)) ? p + image->bias : p;
    };
    symtab = absolute(symtab);
    strtab = absolute(strtab);
    hash = absolute(hash);
    gnu_hash = absolute(gnu_hash);
    if (symtab == 0 || strtab == 0) return;
    const uint64_t want = image->m64 ? 24 : 16;
    if (syment == 0) syment = want;
    if (syment < want || syment > 256) return;  // keeps count * syment far from wrapping
    uint64_t count = 0;
    if (hash)
        count = r.u32(hash + 4);
    else if (gnu_hash)
        count = gnuHashCount(r, image->m64, gnu_hash);
    if (!r.ok || count == 0 || count > kMaxSymbols) return;
    image->dynsym = {symtab, count, syment, strtab, strsz};
}

}  // namespace

namespace {

void buildIndex(rccrash_async_elf_t* image);

// Whether the ELF file open on `fd` has a section of type SHT_SYMTAB, found from its header and
// section header table alone: most shared libraries are shipped without one, and such a file is
// then never mapped.
bool fileHasSymtab(int fd, uint64_t file_size) {
    uint8_t header[64] = {};
    const ssize_t got = pread(fd, header, sizeof(header), 0);
    if (got < 52 || header[0] != 0x7f || header[1] != 'E' || header[2] != 'L' || header[3] != 'F') return false;
    if ((header[4] != 1 && header[4] != 2) || (header[5] != 1 && header[5] != 2)) return false;
    const bool m64 = header[4] == 2;
    if (m64 && got < 64) return false;
    const bool host_little = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
    const rccrash_async_byteorder_t* order =
        (header[5] == 1) == host_little ? rccrash_async_byteorder_direct() : rccrash_async_byteorder_swapped();
    uint64_t shoff;
    uint16_t shentsize, shnum;
    if (m64) {
        memcpy(&shoff, header + 40, 8);
        shoff = order->swap64(shoff);
    } else {
        uint32_t off32;
        memcpy(&off32, header + 32, 4);
        shoff = order->swap32(off32);
    }
    memcpy(&shentsize, header + (m64 ? 58 : 46), 2);
    memcpy(&shnum, header + (m64 ? 60 : 48), 2);
    shentsize = order->swap16(shentsize);
    shnum = order->swap16(shnum);
    const uint64_t table_size = static_cast<uint64_t>(shentsize) * shnum;
    if (shnum == 0 || shentsize < (m64 ? 64 : 40) || shoff > file_size || table_size > file_size - shoff)
        return false;
    std::vector<uint8_t> table(table_size);
    if (pread(fd, table.data(), table_size, static_cast<off_t>(shoff)) != static_cast<ssize_t>(table_size))
        return false;
    for (uint64_t at = 0; at < table_size; at += shentsize) {
        uint32_t type;
        memcpy(&type, table.data() + at + 4, 4);
        if (order->swap32(type) == 2) return true;  // SHT_SYMTAB
    }
    return false;
}

// Reads the headers, program headers, build id, .eh_frame and .dynsym location. Allocates
// nothing and reads only through the task: safe at crash time.
rccrash_error_t parseImage(rccrash_async_elf_t* image, rccrash_task_t task, uint64_t header_addr) {
    rccrash_async_memset(image, 0, sizeof(*image));
    image->task = task;
    image->header_addr = header_addr;

    uint8_t ident[16];
    if (rccrash_async_task_read(task, header_addr, 0, ident, sizeof(ident)) != RCCRASH_ERROR_NONE)
        return RCCRASH_ERROR_INTERNAL;
    if (ident[0] != 0x7f || ident[1] != 'E' || ident[2] != 'L' || ident[3] != 'F')
        return RCCRASH_ERROR_INVALID_ARGUMENT;
    if (ident[4] != 1 && ident[4] != 2) return RCCRASH_ERROR_INVALID_ARGUMENT;
    if (ident[5] != 1 && ident[5] != 2) return RCCRASH_ERROR_INVALID_ARGUMENT;
    image->m64 = ident[4] == 2;
    const bool little = ident[5] == 1;
    const bool host_little = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
    image->byteorder =
        little == host_little ? rccrash_async_byteorder_direct() : rccrash_async_byteorder_swapped();

    Reader r{task, image->byteorder};
    image->machine = r.u16(header_addr + 18);
    const uint64_t phoff = image->m64 ? r.u64(header_addr + 32) : r.u32(header_addr + 28);
    const uint16_t phentsize = r.u16(header_addr + (image->m64 ? 54 : 42));
    const uint16_t phnum = r.u16(header_addr + (image->m64 ? 56 : 44));
    if (!r.ok) return RCCRASH_ERROR_INTERNAL;
    if (!machineToCpu(image->machine, &image->cpu_type, &image->cpu_subtype))
        return RCCRASH_ERROR_INVALID_ARGUMENT;
    if (phentsize < (image->m64 ? 56 : 32) || phnum == 0 || phnum > RCCRASH_ELF_MAX_PHDRS)
        return RCCRASH_ERROR_INVALID_ARGUMENT;

    // The program headers are needed while the image is read, not afterwards: what later readers
    // use of them is kept in the image.
    rccrash_elf_phdr_t phdrs[RCCRASH_ELF_MAX_PHDRS];

    for (uint16_t i = 0; i < phnum; ++i) {
        uint64_t at;
        if (!rccrash_async_address_apply_offset(header_addr, static_cast<int64_t>(phoff & INT64_MAX), &at) ||
            !rccrash_async_address_apply_offset(at, static_cast<int64_t>(i) * phentsize, &at))
            return RCCRASH_ERROR_INVALID_ARGUMENT;
        rccrash_elf_phdr_t& p = phdrs[i];
        p.p_type = r.u32(at);
        if (image->m64) {
            p.p_flags = r.u32(at + 4);
            p.p_offset = r.u64(at + 8);
            p.p_vaddr = r.u64(at + 16);
            p.p_filesz = r.u64(at + 32);
            p.p_memsz = r.u64(at + 40);
        } else {
            p.p_offset = r.u32(at + 4);
            p.p_vaddr = r.u32(at + 8);
            p.p_filesz = r.u32(at + 16);
            p.p_memsz = r.u32(at + 20);
            p.p_flags = r.u32(at + 24);
        }
        if (!r.ok) return RCCRASH_ERROR_INTERNAL;
    }

    bool have_base = false;
    for (uint32_t i = 0; i < phnum && !have_base; ++i) {
        if (phdrs[i].p_type == PT_LOAD_ && phdrs[i].p_offset == 0) {
            image->bias = static_cast<int64_t>(header_addr - phdrs[i].p_vaddr);
            have_base = true;
        }
    }
    if (!have_base) return RCCRASH_ERROR_INVALID_ARGUMENT;

    uint64_t text_end = header_addr;
    for (uint32_t i = 0; i < phnum; ++i) {
        const auto& p = phdrs[i];
        if (p.p_type != PT_LOAD_ || !(p.p_flags & PF_X_)) continue;
        const uint64_t end = p.p_vaddr + p.p_memsz + static_cast<uint64_t>(image->bias);
        if (end > text_end && end >= p.p_vaddr + static_cast<uint64_t>(image->bias)) text_end = end;
    }
    image->text_size = text_end - header_addr;

    for (uint32_t i = 0; i < phnum; ++i) {
        const auto& p = phdrs[i];
        const uint64_t start = p.p_vaddr + static_cast<uint64_t>(image->bias);
        Reader pr{task, image->byteorder};
        if (p.p_type == PT_GNU_EH_FRAME_ && image->eh_frame_hdr_size == 0 && p.p_memsz >= 12) {
            image->eh_frame_hdr = start;
            image->eh_frame_hdr_size = p.p_memsz;
        }
        if (p.p_type == PT_NOTE_ && image->build_id_length == 0) {
            readBuildId(pr, image, start, p.p_filesz);
        } else if (p.p_type == PT_GNU_EH_FRAME_ && image->eh_frame == 0) {
            const uint8_t version = pr.u8(start);
            const uint8_t encoding = pr.u8(start + 1);
            uint64_t eh_frame = 0;
            if (pr.ok && version == 1 &&
                readEncodedPointer(pr, image->m64, start + 4, encoding, start, &eh_frame)) {
                for (uint32_t j = 0; j < phnum; ++j) {
                    const auto& l = phdrs[j];
                    const uint64_t l_start = l.p_vaddr + static_cast<uint64_t>(image->bias);
                    if (l.p_type == PT_LOAD_ && eh_frame >= l_start && eh_frame - l_start < l.p_memsz) {
                        image->eh_frame = eh_frame;
                        image->eh_frame_end = l_start + l.p_memsz;
                        break;
                    }
                }
            }
        } else if (p.p_type == PT_DYNAMIC_ && image->dynsym.count == 0) {
            readDynamic(pr, image, start, p.p_memsz);
        }
    }

    return RCCRASH_ERROR_NONE;
}

}  // namespace

rccrash_error_t rccrash_async_elf_init_async(rccrash_async_elf_t* image, rccrash_task_t task, const char* name,
                                             uint64_t header_addr) {
    const rccrash_error_t err = parseImage(image, task, header_addr);
    image->name = const_cast<char*>(name ? name : "");
    image->borrowed_name = true;
    return err;
}

rccrash_error_t rccrash_async_elf_init(rccrash_async_elf_t* image, rccrash_task_t task, const char* name,
                                       uint64_t header_addr, const char* file_path) {
    rccrash_error_t err;
    auto* cache = task->kind == RCCRASH_TASK_SELF && !task->cache ? new (std::nothrow) rccrash_task_block_cache_t
                                                                   : nullptr;
    if (cache) {
        // A loaded image's headers, notes, dynamic section and hash table stay as they are while it
        // is read: they are read a 4 KiB block at a time, each block once, instead of one system
        // call for every field (hundreds an image). The reads stay checked: an image unloaded
        // meanwhile is an error, never a fault. The image keeps the caller's task.
        rccrash_task cached;
        rccrash_task_self_cached_init(&cached, cache);
        err = parseImage(image, &cached, header_addr);
        image->task = task;
        delete cache;
    } else {
        err = parseImage(image, task, header_addr);
    }
    if (err != RCCRASH_ERROR_NONE) return err;
    image->name = strdup(name ? name : "");
    if (!image->name) return RCCRASH_ERROR_NO_MEMORY;

    if (file_path && image->build_id_length > 0) {
        int fd = open(file_path, O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
            fileHasSymtab(fd, static_cast<uint64_t>(st.st_size))) {
            void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (map != MAP_FAILED) {
                rccrash_elf_file_info_t info;
                const auto* bytes = static_cast<const uint8_t*>(map);
                const size_t size = static_cast<size_t>(st.st_size);
                if (rccrash_elf_file_parse(bytes, size, &info) && info.symtab.count > 0 &&
                    info.build_id_length == image->build_id_length &&
                    memcmp(info.build_id, image->build_id, image->build_id_length) == 0 &&
                    info.m64 == image->m64) {
                    image->file_map = bytes;
                    image->file_size = size;
                    image->symtab = info.symtab;
                } else {
                    munmap(map, size);
                }
            }
        }
        if (fd >= 0) close(fd);
    }
    buildIndex(image);
    // Reading the file's symbols for the index brought their pages in; they need not stay in our
    // resident set (a crash-time read, a checked one, brings them in again from the file).
    if (image->file_map) madvise(const_cast<uint8_t*>(image->file_map), image->file_size, MADV_DONTNEED);
    return RCCRASH_ERROR_NONE;
}

void rccrash_async_elf_free(rccrash_async_elf_t* image) {
    if (image->file_map) munmap(const_cast<uint8_t*>(image->file_map), image->file_size);
    image->file_map = nullptr;
    if (!image->borrowed_name) free(image->name);
    image->name = nullptr;
    free(image->index);
    free(image->wide_index);
    image->index = nullptr;
    image->wide_index = nullptr;
    image->index_count = 0;
}

uint64_t rccrash_async_elf_index_bytes(const rccrash_async_elf_t* image) {
    if (image->index) return image->index_count * sizeof(rccrash_elf_index_entry_t);
    if (image->wide_index) return image->index_count * sizeof(rccrash_elf_wide_index_entry_t);
    return 0;
}

bool rccrash_async_elf_contains_address(const rccrash_async_elf_t* image, uint64_t address) {
    return address >= image->header_addr && address - image->header_addr < image->text_size;
}

bool rccrash_async_elf_uuid(const rccrash_async_elf_t* image, uint8_t uuid[16]) {
    if (image->build_id_length == 0) return false;
    rccrash_async_memset(uuid, 0, 16);
    rccrash_async_memcpy(uuid, image->build_id, image->build_id_length < 16 ? image->build_id_length : 16);
    return true;
}

rccrash_error_t rccrash_async_elf_map_section(const rccrash_async_elf_t* image, const char* segname,
                                              const char* sectname, rccrash_async_mobject_t* mobj) {
    return rccrash_async_elf_map_section_with_task(image, image->task, segname, sectname, mobj);
}

rccrash_error_t rccrash_async_elf_map_section_with_task(const rccrash_async_elf_t* image, rccrash_task_t task,
                                                        const char* segname, const char* sectname,
                                                        rccrash_async_mobject_t* mobj) {
    if (rccrash_async_strncmp(segname, "__TEXT", 16) != 0 ||
        rccrash_async_strncmp(sectname, "__eh_frame", 16) != 0 || image->eh_frame == 0)
        return RCCRASH_ERROR_NOT_FOUND;
    return rccrash_async_mobject_init(mobj, task, image->eh_frame, image->eh_frame_end - image->eh_frame, false);
}

namespace {

struct Candidate {
    bool found = false;
    bool global = false;
    uint64_t value = 0;
    const char* name = nullptr;
};

// What a scan of the tables keeps: the highest sized symbol that covers the target, and the
// highest symbol below it, with whether any symbol at that address is sized. At equal addresses a
// global (or weak) one wins over a local one; otherwise the first found stays.
struct Choice {
    Candidate covering;
    Candidate nearest;
    bool nearest_sized = false;
};

void consider(Choice* choice, const rccrash_elf_symbol_t& s, uint64_t target, const char* name) {
    Candidate c;
    c.found = true;
    c.global = s.bind == 1 || s.bind == 2;
    c.value = s.value;
    c.name = name;
    const auto better = [&](const Candidate& kept) {
        return !kept.found || c.value > kept.value || (c.value == kept.value && c.global && !kept.global);
    };
    if (s.size > 0 && target - s.value < s.size) {
        if (better(choice->covering)) choice->covering = c;
        return;
    }
    if (!choice->nearest.found || c.value > choice->nearest.value) choice->nearest_sized = false;
    if (c.value == choice->nearest.value || better(choice->nearest)) choice->nearest_sized |= s.size > 0;
    if (better(choice->nearest)) choice->nearest = c;
}

// A sized symbol that covers the target; else the nearest one below, but only when no symbol at
// its address has a size: a sized one there ends before the target, which then lies in code no
// symbol names (a stripped library's internal function), and a name would be wrong.
const Candidate* chosen(const Choice& choice) {
    if (choice.covering.found) return &choice.covering;
    if (choice.nearest.found && !choice.nearest_sized) return &choice.nearest;
    return nullptr;
}

bool isCandidate(const rccrash_elf_symbol_t& s, uint64_t target) {
    const uint8_t type = s.type;
    if (type != 2 && type != 10 && type != 0) return false;  // FUNC, GNU_IFUNC, NOTYPE
    if (s.shndx == 0 || s.name == 0) return false;
    return s.value <= target;
}

// The name at `offset` in a string table of `size` bytes at `table`, or null when it has no NUL
// inside the table.
const char* boundedName(const char* table, uint64_t size, uint64_t offset) {
    if (offset >= size) return nullptr;
    for (uint64_t i = offset; i < size; ++i) {
        if (table[i] == '\0') return table + offset;
    }
    return nullptr;
}

// The two forms of index entry, for the code that builds and searches either.
template <typename E>
struct IndexForm;
template <>
struct IndexForm<rccrash_elf_index_entry_t> {
    using Word = uint32_t;
    static constexpr uint64_t kSymtab = RCCRASH_ELF_INDEX_SYMTAB, kGlobal = RCCRASH_ELF_INDEX_GLOBAL,
                              kOffset = RCCRASH_ELF_INDEX_OFFSET;
};
template <>
struct IndexForm<rccrash_elf_wide_index_entry_t> {
    using Word = uint64_t;
    static constexpr uint64_t kSymtab = RCCRASH_ELF_WIDE_INDEX_SYMTAB,
                              kGlobal = RCCRASH_ELF_WIDE_INDEX_GLOBAL,
                              kOffset = RCCRASH_ELF_WIDE_INDEX_OFFSET;
};

// The symbol tables an index is built from, entered once for both passes over them.
struct Tables {
    const uint8_t* dynsym = nullptr;  // null: no .dynsym
    const char* dynstr = nullptr;
    uint64_t dynstr_size = 0;         // the readable part of the table
    const uint8_t* symtab = nullptr;  // null: no .symtab
    const char* strtab = nullptr;
};

// Calls visit(symbol, in_symtab) for every candidate of .dynsym and then of .symtab, in table
// order, whose name ends inside its string table (a name that does not is never a candidate).
template <typename Visit>
void forEachCandidate(const rccrash_async_elf_t* image, const Tables& t, Visit&& visit) {
    const uint64_t any = UINT64_MAX;
    for (uint64_t i = 0; t.dynsym && i < image->dynsym.count; ++i) {
        rccrash_elf_symbol_t s;
        rccrash_elf_read_symbol(t.dynsym + i * image->dynsym.entsize, image->m64, image->byteorder, &s);
        if (isCandidate(s, any) && boundedName(t.dynstr, t.dynstr_size, s.name)) visit(s, false);
    }
    for (uint64_t i = 0; t.symtab && i < image->symtab.count; ++i) {
        rccrash_elf_symbol_t s;
        rccrash_elf_read_symbol(t.symtab + i * image->symtab.entsize, image->m64, image->byteorder, &s);
        if (isCandidate(s, any) && boundedName(t.strtab, image->symtab.strsize, s.name)) visit(s, true);
    }
}

bool isGlobal(uint64_t name, uint64_t global_bit) {
    return (name & global_bit) != 0;
}

// Fills, sorts and trims an index of `count` entries; null when it cannot be allocated.
template <typename E>
E* makeIndex(const rccrash_async_elf_t* image, const Tables& t, uint64_t count, uint64_t* kept) {
    using Form = IndexForm<E>;
    using Word = typename Form::Word;
    auto* index = static_cast<E*>(malloc(static_cast<size_t>(count) * sizeof(E)));
    if (!index) return nullptr;
    uint64_t n = 0;
    forEachCandidate(image, t, [&](const rccrash_elf_symbol_t& s, bool in_symtab) {
        if (n == count) return;
        E& e = index[n++];
        e.value = static_cast<Word>(s.value);
        e.size = static_cast<Word>(s.size);
        e.max_end = 0;
        e.name = static_cast<Word>((in_symtab ? Form::kSymtab : 0) |
                                   (s.bind == 1 || s.bind == 2 ? Form::kGlobal : 0) | s.name);
    });
    // By address; equal addresses keep their table order (.dynsym first), as a scan would.
    std::stable_sort(index, index + n, [](const E& a, const E& b) { return a.value < b.value; });

    // An entry with the size and binding of an earlier one at the same address is never picked
    // (the earlier one is, in its place): aliases leave the index. Each entry is compared with the
    // first few kept at its address only, which bounds the work; one left over costs a few bytes.
    uint64_t out = 0;
    for (uint64_t i = 0; i < n;) {
        const uint64_t first = out;
        uint64_t j = i;
        for (; j < n && index[j].value == index[i].value; ++j) {
            bool alias = false;
            for (uint64_t k = first; k < out && k < first + 8 && !alias; ++k)
                alias = index[k].size == index[j].size &&
                        isGlobal(index[k].name, Form::kGlobal) == isGlobal(index[j].name, Form::kGlobal);
            if (!alias) index[out++] = index[j];
        }
        i = j;
    }
    Word max_end = 0;
    for (uint64_t i = 0; i < out; ++i) {
        const Word end = static_cast<Word>(index[i].value + index[i].size);
        if (end > max_end && end >= index[i].value) max_end = end;
        index[i].max_end = max_end;
    }
    if (out < count && out > 0) {
        if (auto* smaller = static_cast<E*>(realloc(index, static_cast<size_t>(out) * sizeof(E))))
            index = smaller;
    }
    *kept = out;
    return index;
}

void buildIndex(rccrash_async_elf_t* image) {
    Tables t;
    rccrash_async_mobject_t syms = {}, strs = {};
    bool mapped_syms = false, mapped_strs = false;
    if (image->dynsym.count > 0) {
        const auto& d = image->dynsym;
        mapped_syms = rccrash_async_mobject_init(&syms, image->task, d.symtab, d.count * d.entsize, true) ==
                      RCCRASH_ERROR_NONE;
        mapped_strs =
            mapped_syms && d.strsize > 0 &&
            rccrash_async_mobject_init(&strs, image->task, d.strtab, d.strsize, false) == RCCRASH_ERROR_NONE;
        if (mapped_strs) {
            t.dynsym = static_cast<const uint8_t*>(
                rccrash_async_mobject_remap_address(&syms, d.symtab, 0, d.count * d.entsize));
            t.dynstr = static_cast<const char*>(
                rccrash_async_mobject_remap_address(&strs, d.strtab, 0, strs.length));
            t.dynstr_size = strs.length;
            if (!t.dynsym || !t.dynstr) t.dynsym = nullptr;
        }
    }
    if (image->file_map && image->symtab.count > 0) {
        t.symtab = image->file_map + image->symtab.symtab;
        t.strtab = reinterpret_cast<const char*>(image->file_map + image->symtab.strtab);
    }

    // The compact form holds every value, end and name offset in 32 bits (30 for the offsets).
    uint64_t count = 0;
    bool compact = true;
    forEachCandidate(image, t, [&](const rccrash_elf_symbol_t& s, bool) {
        ++count;
        if (s.value > UINT32_MAX || s.size > UINT32_MAX - s.value || s.name > RCCRASH_ELF_INDEX_OFFSET)
            compact = false;
    });
    uint64_t kept = 0;
    if (count > 0 && count <= 2 * kMaxSymbols) {
        // On failure lookups scan the tables instead.
        if (compact)
            image->index = makeIndex<rccrash_elf_index_entry_t>(image, t, count, &kept);
        else
            image->wide_index = makeIndex<rccrash_elf_wide_index_entry_t>(image, t, count, &kept);
    }
    image->index_count = kept;
    if (mapped_strs) rccrash_async_mobject_free(&strs);
    if (mapped_syms) rccrash_async_mobject_free(&syms);
}

// The same choice as the scan, on the sorted index: a sized symbol that covers the target (the
// highest such), else the highest one below it when no symbol at its address is sized; at equal
// addresses a global one over a local one, else the first.
template <typename E>
const E* indexLookup(const E* index, uint64_t count, uint64_t target) {
    const uint64_t global = IndexForm<E>::kGlobal;
    uint64_t lo = 0, hi = count;  // first entry above target
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (index[mid].value <= target)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == 0) return nullptr;
    const auto covers = [&](const E& e) { return e.size > 0 && target - e.value < e.size; };
    const auto pickAt = [&](uint64_t last, bool covering) {
        // Entries at index[last].value (that cover, when asked), scanning down: global wins.
        const uint64_t value = index[last].value;
        const E* chosen = nullptr;
        for (uint64_t j = last + 1; j-- > 0 && index[j].value == value;) {
            const E& e = index[j];
            if (covering && !covers(e)) continue;
            // Scanning down, a later pick is earlier in table order: it replaces one of the same
            // binding; a global one replaces a local one, never the other way round.
            if (!chosen || isGlobal(e.name, global) || !isGlobal(chosen->name, global)) chosen = &e;
        }
        return chosen;
    };
    // Covering symbols: only entries whose running end passes the target can hold one.
    for (uint64_t j = lo; j-- > 0 && index[j].max_end > target;) {
        if (covers(index[j])) return pickAt(j, true);
    }
    // The nearest below names the target only when it is unsized: a sized one ends before it.
    for (uint64_t j = lo; j-- > 0 && index[j].value == index[lo - 1].value;) {
        if (index[j].size > 0) return nullptr;
    }
    return pickAt(lo - 1, false);
}

// The name at `offset` in the string table of `size` bytes at `table` in the task, read through a
// window that grows from the name's page until it holds the NUL; null when a page of it cannot be
// read (an image unloaded meanwhile) or it has no NUL inside the table.
const char* taskName(rccrash_task_t task, uint64_t table, uint64_t size, uint64_t offset) {
    if (offset >= size || table + offset < table) return nullptr;
    const uint64_t start = table + offset;
    const uint64_t left = size - offset;
    const uint64_t page = rccrash_task_page_size();
    uint64_t want = page - (start & (page - 1));
    for (;;) {
        if (want > left) want = left;
        rccrash_async_mobject_t window;
        if (rccrash_async_mobject_init(&window, task, start, want, false) != RCCRASH_ERROR_NONE)
            return nullptr;
        const auto* chars =
            static_cast<const char*>(rccrash_async_mobject_remap_address(&window, start, 0, window.length));
        const uint64_t length = window.length;
        rccrash_async_mobject_free(&window);
        if (!chars) return nullptr;
        for (uint64_t i = 0; i < length; ++i) {
            if (chars[i] == '\0') return chars;
        }
        if (length < want || want == left) return nullptr;
        want = want > left / 2 ? left : 2 * want;
    }
}

enum class IndexResult { kNamed, kNone, kNameUnreadable };

template <typename E>
IndexResult findInIndex(const rccrash_async_elf_t* image, const E* index, uint64_t target,
                        rccrash_async_found_symbol_cb callback, void* context) {
    using Form = IndexForm<E>;
    const E* found = indexLookup(index, image->index_count, target);
    if (!found) return IndexResult::kNone;
    const uint64_t offset = found->name & Form::kOffset;
    const char* name = nullptr;
    if (!(found->name & Form::kSymtab))
        name = taskName(image->task, image->dynsym.strtab, image->dynsym.strsize, offset);
    else if (image->file_map)
        // The file's pages may be gone from memory, and the file cut short on disk since: its
        // pages are entered only once found readable (a cut short file is then an error, not a
        // fault; one cut between that check and the read still faults).
        name =
            taskName(rccrash_task_self(), reinterpret_cast<uintptr_t>(image->file_map) + image->symtab.strtab,
                     image->symtab.strsize, offset);
    if (!name) return IndexResult::kNameUnreadable;
    callback(static_cast<uint64_t>(found->value) + static_cast<uint64_t>(image->bias), name, context);
    return IndexResult::kNamed;
}

// Offers every candidate of one symbol table to `choice`: `count` entries of `entsize` bytes at
// `table` and their names in `strsize` bytes at `strings`, both in `task`, entered through windows
// whose pages were found readable (a table that cannot be entered whole is skipped).
void scanTable(rccrash_task_t task, uint64_t table, uint64_t count, uint64_t entsize, uint64_t strings,
               uint64_t strsize, const rccrash_async_elf_t* image, uint64_t target, Choice* choice) {
    rccrash_async_mobject_t syms, strs;
    if (strsize == 0 ||
        rccrash_async_mobject_init(&syms, task, table, count * entsize, true) != RCCRASH_ERROR_NONE)
        return;
    if (rccrash_async_mobject_init(&strs, task, strings, strsize, false) == RCCRASH_ERROR_NONE) {
        const auto* entries = static_cast<const uint8_t*>(
            rccrash_async_mobject_remap_address(&syms, table, 0, count * entsize));
        const auto* names =
            static_cast<const char*>(rccrash_async_mobject_remap_address(&strs, strings, 0, strs.length));
        for (uint64_t i = 0; entries && names && i < count; ++i) {
            rccrash_elf_symbol_t s;
            rccrash_elf_read_symbol(entries + i * entsize, image->m64, image->byteorder, &s);
            if (!isCandidate(s, target)) continue;
            const char* name = boundedName(names, strs.length, s.name);
            if (name) consider(choice, s, target, name);
        }
        rccrash_async_mobject_free(&strs);
    }
    rccrash_async_mobject_free(&syms);
}

}  // namespace

rccrash_error_t rccrash_async_elf_find_symbol_by_pc(const rccrash_async_elf_t* image, uint64_t pc,
                                                    rccrash_async_found_symbol_cb callback, void* context) {
    // Nothing of the image lies below its header (and the subtraction below must not wrap).
    if (pc < image->header_addr) return RCCRASH_ERROR_NOT_FOUND;
    const uint64_t target = pc - static_cast<uint64_t>(image->bias);
    if (image->index || image->wide_index) {
        const IndexResult r = image->index ? findInIndex(image, image->index, target, callback, context)
                                           : findInIndex(image, image->wide_index, target, callback, context);
        if (r == IndexResult::kNamed) return RCCRASH_ERROR_NONE;
        if (r == IndexResult::kNone) return RCCRASH_ERROR_NOT_FOUND;
        // The memory the name was in is gone or changed (the loader unmapped the image meanwhile):
        // the tables are scanned instead, every read checked, and give what they still can.
    }
    Choice choice;
    const auto& d = image->dynsym;
    if (d.count > 0)
        scanTable(image->task, d.symtab, d.count, d.entsize, d.strtab, d.strsize, image, target, &choice);
    if (image->file_map && image->symtab.count > 0) {
        // Through checked reads of our own memory: the file may have been cut short meanwhile.
        const auto& t = image->symtab;
        const uint64_t map = reinterpret_cast<uintptr_t>(image->file_map);
        scanTable(rccrash_task_self(), map + t.symtab, t.count, t.entsize, map + t.strtab, t.strsize, image,
                  target, &choice);
    }

    const Candidate* best = chosen(choice);
    if (!best) return RCCRASH_ERROR_NOT_FOUND;
    callback(best->value + static_cast<uint64_t>(image->bias), best->name, context);
    return RCCRASH_ERROR_NONE;
}
