#pragma once
// One loaded image as the crash path sees it: a Mach-O image (read by the Mach-O reader) or an
// ELF image (the objects of a Linux process). The accessors answer the same questions for both.
#include <atomic>
#include <cstdint>

#include "crashcore/elf_image.h"
#include "crashcore/macho.h"

typedef enum { RCCRASH_IMAGE_MACHO = 1, RCCRASH_IMAGE_ELF = 2 } rccrash_image_kind_t;

typedef struct rccrash_async_image {
    rccrash_image_kind_t kind;
    rccrash_async_macho_t macho;
    rccrash_async_elf_t elf;
    std::atomic<void*> node;  // the list node that carries it, recorded by the first iteration
} rccrash_async_image_t;

// Reads the header at header_addr and initialises the matching reader. `file_path` (ELF only)
// names the file whose .symtab may be used.
rccrash_error_t rccrash_async_image_init(rccrash_async_image_t* image, rccrash_task_t task, const char* name,
                                         uint64_t header_addr, const char* file_path);
void rccrash_async_image_free(rccrash_async_image_t* image);

uint64_t rccrash_async_image_header_address(const rccrash_async_image_t* image);
const char* rccrash_async_image_name(const rccrash_async_image_t* image);
int64_t rccrash_async_image_vmaddr_slide(const rccrash_async_image_t* image);
uint64_t rccrash_async_image_text_size(const rccrash_async_image_t* image);
bool rccrash_async_image_contains_address(const rccrash_async_image_t* image, uint64_t address);
uint32_t rccrash_async_image_cpu_type(const rccrash_async_image_t* image);
uint32_t rccrash_async_image_cpu_subtype(const rccrash_async_image_t* image);
bool rccrash_async_image_m64(const rccrash_async_image_t* image);
const rccrash_async_byteorder_t* rccrash_async_image_byteorder(const rccrash_async_image_t* image);
bool rccrash_async_image_uuid(const rccrash_async_image_t* image, uint8_t uuid[16]);
rccrash_error_t rccrash_async_image_map_section(const rccrash_async_image_t* image, const char* segname,
                                                const char* sectname, rccrash_async_mobject_t* mobj);
// The same for a frame walk over `task`: an image of our own process is mapped through the walk's
// task, which remembers the pages it has already found readable (a walk maps the same call-frame
// sections again for every frame), instead of through the task the image was read with.
rccrash_error_t rccrash_async_image_map_section_for_walk(const rccrash_async_image_t* image, rccrash_task_t task,
                                                         const char* segname, const char* sectname,
                                                         rccrash_async_mobject_t* mobj);
rccrash_error_t rccrash_async_image_find_symbol_by_pc(rccrash_async_image_t* image, uint64_t pc,
                                                      rccrash_async_found_symbol_cb callback, void* context);
