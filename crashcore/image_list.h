#pragma once
// The loaded-image list: follows the loader as images come and go, so that the crash path can map
// addresses to images from inside a signal handler. Appends and removals happen on ordinary
// threads; the crash path only reads, under the reader count, and never takes the lock.
#include <cstdint>

#include "crashcore/async_list.h"
#include "crashcore/image.h"

typedef struct rccrash_async_image_list {
    rccrash_task_t task;
    rccrash_async_list<rccrash_async_image_t*>* list;
} rccrash_async_image_list_t;

void rccrash_async_image_list_init(rccrash_async_image_list_t* list, rccrash_task_t task);
// Frees the list and every image still on it (tests; the process-wide list lives forever).
void rccrash_async_image_list_free(rccrash_async_image_list_t* list);
// Reads the image at header_addr; on success appends it, on failure adds nothing.
rccrash_error_t rccrash_async_image_list_append(rccrash_async_image_list_t* list, uint64_t header_addr,
                                                const char* path);
// Removes the image whose header is at header_addr (the image object itself is kept: a crash
// reader may still stand on it).
void rccrash_async_image_list_remove(rccrash_async_image_list_t* list, uint64_t header_addr);
void rccrash_async_image_list_set_reading(rccrash_async_image_list_t* list, bool enable);
// Null starts at the head; null at the end. Callers bracket iteration with set_reading.
rccrash_async_image_t* rccrash_async_image_list_next(rccrash_async_image_list_t* list,
                                                     rccrash_async_image_t* current);
// The first image containing address, or null. Callers hold the reading mark.
rccrash_async_image_t* rccrash_async_image_containing_address(rccrash_async_image_list_t* list,
                                                              uint64_t address);

// The loader's image-added and image-removed notifications. `path` null means the loader could
// not name the image: that is logged and nothing is added.
void rccrash_image_add_callback(rccrash_async_image_list_t* list, uint64_t header_addr, const char* path);
// Removes the image and frees it (with those removed before) as soon as no reader is in the list;
// until then they are kept aside. A library closed and opened again round after round costs nothing.
void rccrash_image_remove_callback(rccrash_async_image_list_t* list, uint64_t header_addr);

// The process-wide list of our own process's images, filled from dl_iterate_phdr on first use;
// from then on it follows the libraries opened through rccrash_dlopen and platform::openLibrary.
rccrash_async_image_list_t* rccrash_shared_image_list(void);
// Brings a list of our own process's images up to date with the loader (adds new images, removes
// gone ones). rccrash_dlopen / rccrash_dlclose call it for the process-wide list.
void rccrash_image_list_sync(rccrash_async_image_list_t* list);
void* rccrash_dlopen(const char* file, int mode);
int rccrash_dlclose(void* handle);

// Libraries the loader holds that the list never heard of (opened with a plain dlopen, behind the
// wrapper above: plugins of SDL, ALSA or Mesa). At crash time they are found by walking the
// loader's own list of loaded objects through task reads, without calling the loader, into
// storage prepared beforehand; each is read without allocation (and named by symbol tables only
// through a scan, as it has no index).
enum { RCCRASH_LOADER_IMAGES_DEFAULT = 128, RCCRASH_LOADER_NAME_MAX = 512 };

typedef struct rccrash_loader_images {
    uint32_t capacity;
    uint32_t count;
    rccrash_async_image_t* images;  // capacity entries
    char* names;                    // capacity * RCCRASH_LOADER_NAME_MAX bytes
} rccrash_loader_images_t;

// Not async-safe: allocates the storage. False when it cannot.
bool rccrash_loader_images_prepare(rccrash_loader_images_t* extra, uint32_t capacity);
void rccrash_loader_images_free(rccrash_loader_images_t* extra);
// Async-safe. Refills `extra` with the loaded objects whose header is not on `list` (a list of our
// own process). Answers the number found.
uint32_t rccrash_loader_images_collect(rccrash_loader_images_t* extra, rccrash_async_image_list_t* list);
