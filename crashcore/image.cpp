/*
 * Sends each question about a loaded image to either the ELF or the Mach-O reader.
 * rccrash_async_image_init reads the first four bytes at the header, stores the matching kind and
 * initialises that reader alone. The later calls choose by kind, so they need an image whose init
 * succeeded, and a field of the other reader must not be used. The test has two outcomes: whatever
 * is not marked ELF is handled as Mach-O.
 */
#include "crashcore/image.h"

#include <string.h>

// Errors from the chosen reader are returned unchanged, while a header that cannot be read gives
// RCCRASH_ERROR_INTERNAL before kind is set, so after that failure the accessors have nothing to
// choose by.
rccrash_error_t rccrash_async_image_init(rccrash_async_image_t* image, rccrash_task_t task, const char* name,
                                         uint64_t header_addr, const char* file_path) {
    // The list iteration records the node with a compare-and-swap that expects null, so the field
    // must start out null.
    image->node.store(nullptr);
    uint8_t magic[4];
    rccrash_error_t err = rccrash_async_task_read(task, header_addr, 0, magic, sizeof(magic));
    if (err != RCCRASH_ERROR_NONE) return RCCRASH_ERROR_INTERNAL;
    if (magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F') {
        image->kind = RCCRASH_IMAGE_ELF;
        return rccrash_async_elf_init(&image->elf, task, name, header_addr, file_path);
    }
    // There is no check for a Mach-O magic here: bytes other than 0x7f 'E' 'L' 'F' go to the
    // Mach-O reader, and its result decides whether the image is accepted.
    image->kind = RCCRASH_IMAGE_MACHO;
    err = rccrash_async_macho_init(&image->macho, task, name, header_addr);
    // The index is built only over a successfully initialised reader, and its outcome does not
    // change the error returned.
    if (err == RCCRASH_ERROR_NONE) rccrash_async_macho_build_symbol_index(&image->macho);
    return err;
}

void rccrash_async_image_free(rccrash_async_image_t* image) {
    if (image->kind == RCCRASH_IMAGE_ELF)
        rccrash_async_elf_free(&image->elf);
    else
        rccrash_async_macho_free(&image->macho);
}

uint64_t rccrash_async_image_header_address(const rccrash_async_image_t* image) {
    return image->kind == RCCRASH_IMAGE_ELF ? image->elf.header_addr : image->macho.header_addr;
}

const char* rccrash_async_image_name(const rccrash_async_image_t* image) {
    return image->kind == RCCRASH_IMAGE_ELF ? image->elf.name : image->macho.name;
}

// For ELF the slide is the load bias, the value added to the file's virtual addresses to get the
// addresses in memory.
int64_t rccrash_async_image_vmaddr_slide(const rccrash_async_image_t* image) {
    return image->kind == RCCRASH_IMAGE_ELF ? image->elf.bias : image->macho.vmaddr_slide;
}

uint64_t rccrash_async_image_text_size(const rccrash_async_image_t* image) {
    return image->kind == RCCRASH_IMAGE_ELF ? image->elf.text_size : image->macho.text_size;
}

bool rccrash_async_image_contains_address(const rccrash_async_image_t* image, uint64_t address) {
    return image->kind == RCCRASH_IMAGE_ELF ? rccrash_async_elf_contains_address(&image->elf, address)
                                            : rccrash_async_macho_contains_address(&image->macho, address);
}

uint32_t rccrash_async_image_cpu_type(const rccrash_async_image_t* image) {
    return image->kind == RCCRASH_IMAGE_ELF ? image->elf.cpu_type
                                            : rccrash_async_macho_cpu_type(&image->macho);
}

uint32_t rccrash_async_image_cpu_subtype(const rccrash_async_image_t* image) {
    return image->kind == RCCRASH_IMAGE_ELF ? image->elf.cpu_subtype
                                            : rccrash_async_macho_cpu_subtype(&image->macho);
}

bool rccrash_async_image_m64(const rccrash_async_image_t* image) {
    return image->kind == RCCRASH_IMAGE_ELF ? image->elf.m64 : image->macho.m64;
}

const rccrash_async_byteorder_t* rccrash_async_image_byteorder(const rccrash_async_image_t* image) {
    return image->kind == RCCRASH_IMAGE_ELF ? image->elf.byteorder : image->macho.byteorder;
}

bool rccrash_async_image_uuid(const rccrash_async_image_t* image, uint8_t uuid[16]) {
    return image->kind == RCCRASH_IMAGE_ELF ? rccrash_async_elf_uuid(&image->elf, uuid)
                                            : rccrash_async_macho_uuid(&image->macho, uuid);
}

rccrash_error_t rccrash_async_image_map_section(const rccrash_async_image_t* image, const char* segname,
                                                const char* sectname, rccrash_async_mobject_t* mobj) {
    return image->kind == RCCRASH_IMAGE_ELF
               ? rccrash_async_elf_map_section(&image->elf, segname, sectname, mobj)
               : rccrash_async_macho_map_section(&image->macho, segname, sectname, mobj);
}

rccrash_error_t rccrash_async_image_map_section_for_walk(const rccrash_async_image_t* image, rccrash_task_t task,
                                                         const char* segname, const char* sectname,
                                                         rccrash_async_mobject_t* mobj) {
    // Both the walk's task and the task the image was read with must be our own process, because
    // pages the walk has found readable say nothing about another process's memory. A Mach-O
    // image, or an image of another process, takes the ordinary mapping below.
    if (image->kind == RCCRASH_IMAGE_ELF && task->kind == RCCRASH_TASK_SELF &&
        image->elf.task->kind == RCCRASH_TASK_SELF)
        return rccrash_async_elf_map_section_with_task(&image->elf, task, segname, sectname, mobj);
    return rccrash_async_image_map_section(image, segname, sectname, mobj);
}

rccrash_error_t rccrash_async_image_find_symbol_by_pc(rccrash_async_image_t* image, uint64_t pc,
                                                      rccrash_async_found_symbol_cb callback, void* context) {
    return image->kind == RCCRASH_IMAGE_ELF
               ? rccrash_async_elf_find_symbol_by_pc(&image->elf, pc, callback, context)
               : rccrash_async_macho_find_symbol_by_pc(&image->macho, pc, callback, context);
}
