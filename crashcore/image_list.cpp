#include "crashcore/image_list.h"

#include <dlfcn.h>
#include <elf.h>
#include <limits.h>
#include <link.h>
#include <unistd.h>

#include <map>
#include <new>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/library.h"
#include "platform/foundation/log.h"

using ImageNodeList = rccrash_async_list<rccrash_async_image_t*>;

namespace {

struct LoadedImage {
    uint64_t header;
    std::string name;
    bool named;
};

int collect(struct dl_phdr_info* info, size_t, void* data) {
    auto* out = static_cast<std::vector<LoadedImage>*>(data);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const auto& p = info->dlpi_phdr[i];
        if (p.p_type == PT_LOAD && p.p_offset == 0) {
            LoadedImage image{info->dlpi_addr + p.p_vaddr, info->dlpi_name ? info->dlpi_name : "", true};
            out->push_back(std::move(image));
            break;
        }
    }
    return 0;
}

// What each list has been told so far, to add and remove only the difference.
// These outlive every static object (made once, never destroyed): a library opened or closed on
// another thread while the process ends still syncs the list after static destructors have run.
std::mutex& g_syncMutex = *new std::mutex;
std::map<rccrash_async_image_list_t*, std::set<uint64_t>>& g_known =
    *new std::map<rccrash_async_image_list_t*, std::set<uint64_t>>;

// Images the loader's notifications removed, kept until no reader can stand on them.
std::mutex& g_retiredMutex = *new std::mutex;
std::map<rccrash_async_image_list_t*, std::vector<rccrash_async_image_t*>>& g_retired =
    *new std::map<rccrash_async_image_list_t*, std::vector<rccrash_async_image_t*>>;

void freeImages(const std::vector<rccrash_async_image_t*>& images) {
    for (auto* image : images) {
        rccrash_async_image_free(image);
        delete image;
    }
}

// Unlinks the image whose header is at header_addr: the image when this call unlinked it, else null.
rccrash_async_image_t* unlinkImage(rccrash_async_image_list_t* list, uint64_t header_addr) {
    rccrash_async_image_list_set_reading(list, true);
    rccrash_async_image_t* found = nullptr;
    for (auto* n = list->list->next(nullptr); n; n = list->list->next(n)) {
        if (rccrash_async_image_header_address(n->get()) == header_addr) {
            found = n->get();
            break;
        }
    }
    const bool removed = found && list->list->remove(found);
    rccrash_async_image_list_set_reading(list, false);
    return removed ? found : nullptr;
}

}  // namespace

void rccrash_async_image_list_init(rccrash_async_image_list_t* list, rccrash_task_t task) {
    list->task = task;
    list->list = new ImageNodeList();
}

void rccrash_async_image_list_free(rccrash_async_image_list_t* list) {
    if (!list->list) return;
    {
        std::lock_guard<std::mutex> lock(g_syncMutex);
        g_known.erase(list);
    }
    std::vector<rccrash_async_image_t*> images;
    for (auto* n = list->list->next(nullptr); n; n = list->list->next(n)) images.push_back(n->get());
    {
        std::lock_guard<std::mutex> lock(g_retiredMutex);
        auto retired = g_retired.find(list);
        if (retired != g_retired.end()) {
            images.insert(images.end(), retired->second.begin(), retired->second.end());
            g_retired.erase(retired);
        }
    }
    delete list->list;
    list->list = nullptr;
    freeImages(images);
}

rccrash_error_t rccrash_async_image_list_append(rccrash_async_image_list_t* list, uint64_t header_addr,
                                                const char* path) {
    auto* image = new rccrash_async_image_t();
    rccrash_error_t err = rccrash_async_image_init(image, list->task, path, header_addr, path);
    if (err != RCCRASH_ERROR_NONE) {
        delete image;
        return err;
    }
    list->list->append(image);
    return RCCRASH_ERROR_NONE;
}

void rccrash_async_image_list_remove(rccrash_async_image_list_t* list, uint64_t header_addr) {
    unlinkImage(list, header_addr);
}

void rccrash_async_image_list_set_reading(rccrash_async_image_list_t* list, bool enable) {
    list->list->set_reading(enable);
}

rccrash_async_image_t* rccrash_async_image_list_next(rccrash_async_image_list_t* list,
                                                     rccrash_async_image_t* current) {
    ImageNodeList::node* n;
    if (!current) {
        n = list->list->next(nullptr);
    } else {
        auto* at = static_cast<ImageNodeList::node*>(current->node.load());
        if (!at) return nullptr;
        n = list->list->next(at);
    }
    if (!n) return nullptr;
    void* expected = nullptr;
    n->get()->node.compare_exchange_strong(expected, n);
    return n->get();
}

rccrash_async_image_t* rccrash_async_image_containing_address(rccrash_async_image_list_t* list,
                                                              uint64_t address) {
    for (auto* image = rccrash_async_image_list_next(list, nullptr); image;
         image = rccrash_async_image_list_next(list, image)) {
        if (rccrash_async_image_contains_address(image, address)) return image;
    }
    return nullptr;
}

void rccrash_image_add_callback(rccrash_async_image_list_t* list, uint64_t header_addr, const char* path) {
    if (!path) {
        platform::logFormat("%s: dladdr(%p, ...) failed", "image_add_callback",
                            reinterpret_cast<void*>(header_addr));
        return;
    }
    rccrash_async_image_list_append(list, header_addr, path);
}

void rccrash_image_remove_callback(rccrash_async_image_list_t* list, uint64_t header_addr) {
    rccrash_async_image_t* removed = unlinkImage(list, header_addr);
    std::vector<rccrash_async_image_t*> done;
    {
        std::lock_guard<std::mutex> lock(g_retiredMutex);
        auto& retired = g_retired[list];
        if (removed) retired.push_back(removed);
        // Read after the unlinking: no reader now means none saw any of them.
        if (list->list->readers() == 0) done.swap(retired);
    }
    freeImages(done);
}

void rccrash_image_list_sync(rccrash_async_image_list_t* list) {
    // The loaded images are read under the lock too: a sync on another thread (after a library
    // closed there) must not be overtaken by an older reading that still shows that library.
    std::lock_guard<std::mutex> lock(g_syncMutex);
    std::vector<LoadedImage> loaded;
    dl_iterate_phdr(collect, &loaded);
    if (!loaded.empty() && loaded.front().name.empty()) {
        // The main program: the loader gives no name.
        char path[PATH_MAX];
        const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
        if (n > 0)
            loaded.front().name.assign(path, static_cast<size_t>(n));
        else
            loaded.front().named = false;
    }
    auto& known = g_known[list];
    std::set<uint64_t> now;
    for (const auto& image : loaded) {
        now.insert(image.header);
        if (known.count(image.header)) continue;
        rccrash_image_add_callback(list, image.header,
                                   image.named && !image.name.empty() ? image.name.c_str() : nullptr);
        known.insert(image.header);
    }
    for (auto it = known.begin(); it != known.end();) {
        if (now.count(*it)) {
            ++it;
            continue;
        }
        rccrash_image_remove_callback(list, *it);
        it = known.erase(it);
    }
}

rccrash_async_image_list_t* rccrash_shared_image_list(void) {
    static rccrash_async_image_list_t* shared = [] {
        auto* list = new rccrash_async_image_list_t();
        rccrash_async_image_list_init(list, rccrash_task_self());
        rccrash_image_list_sync(list);
        // Libraries the application opens when first needed are added as they come.
        platform::setLibraryOpenedObserver([] { rccrash_image_list_sync(rccrash_shared_image_list()); });
        return list;
    }();
    return shared;
}

void* rccrash_dlopen(const char* file, int mode) {
    void* handle = dlopen(file, mode);
    if (handle) rccrash_image_list_sync(rccrash_shared_image_list());
    return handle;
}

int rccrash_dlclose(void* handle) {
    const int result = dlclose(handle);
    rccrash_image_list_sync(rccrash_shared_image_list());
    return result;
}

bool rccrash_loader_images_prepare(rccrash_loader_images_t* extra, uint32_t capacity) {
    extra->capacity = 0;
    extra->count = 0;
    extra->images = new (std::nothrow) rccrash_async_image_t[capacity]();
    // Each name is written by the collection that uses it: left uncleared, these pages stay out of
    // the resident set until a crash needs them.
    extra->names = new (std::nothrow) char[static_cast<size_t>(capacity) * RCCRASH_LOADER_NAME_MAX];
    if (!extra->images || !extra->names) {
        rccrash_loader_images_free(extra);
        return false;
    }
    extra->capacity = capacity;
    return true;
}

void rccrash_loader_images_free(rccrash_loader_images_t* extra) {
    delete[] extra->images;
    delete[] extra->names;
    extra->images = nullptr;
    extra->names = nullptr;
    extra->capacity = 0;
    extra->count = 0;
}

namespace {

// Reads a NUL-terminated string from our own memory a page at a time, so a string near the end of
// a mapping is read up to its NUL and no further. False when it cannot be read or does not fit.
bool readName(uint64_t address, char* out, size_t size) {
    const uint64_t page = rccrash_task_page_size();
    size_t done = 0;
    while (done + 1 < size) {
        const uint64_t at = address + done;
        size_t chunk = static_cast<size_t>(page - (at % page));
        if (chunk > size - 1 - done) chunk = size - 1 - done;
        if (rccrash_async_task_read(rccrash_task_self(), at, 0, out + done, chunk) != RCCRASH_ERROR_NONE) return false;
        for (size_t i = 0; i < chunk; ++i) {
            if (out[done + i] == '\0') return true;
        }
        done += chunk;
    }
    out[size - 1] = '\0';
    return true;
}

bool listHas(rccrash_async_image_list_t* list, uint64_t header) {
    for (auto* image = rccrash_async_image_list_next(list, nullptr); image;
         image = rccrash_async_image_list_next(list, image)) {
        if (rccrash_async_image_header_address(image) == header) return true;
    }
    return false;
}

}  // namespace

uint32_t rccrash_loader_images_collect(rccrash_loader_images_t* extra, rccrash_async_image_list_t* list) {
    extra->count = 0;
    if (!extra->images || extra->capacity == 0) return 0;
    struct link_map* at = nullptr;
    if (rccrash_async_task_read(rccrash_task_self(), reinterpret_cast<uint64_t>(&_r_debug.r_map), 0, &at,
                                sizeof(at)) != RCCRASH_ERROR_NONE)
        return 0;
    rccrash_async_image_list_set_reading(list, true);
    // The chain is read through checked reads: a list the loader is changing at this moment may be
    // inconsistent, so the walk is bounded and every link is read, never followed directly.
    for (int steps = 0; at && steps < 4096 && extra->count < extra->capacity; ++steps) {
        struct link_map entry;
        if (rccrash_async_task_read(rccrash_task_self(), reinterpret_cast<uint64_t>(at), 0, &entry, sizeof(entry)) !=
            RCCRASH_ERROR_NONE)
            break;
        at = entry.l_next;
        // A shared object's first segment starts at its load bias; the main program (bias 0 when
        // not position-independent) and everything dl_iterate_phdr saw are on the list already.
        const uint64_t header = static_cast<uint64_t>(entry.l_addr);
        if (header == 0 || listHas(list, header)) continue;
        char* name = extra->names + static_cast<size_t>(extra->count) * RCCRASH_LOADER_NAME_MAX;
        if (!entry.l_name || !readName(reinterpret_cast<uint64_t>(entry.l_name), name, RCCRASH_LOADER_NAME_MAX))
            name[0] = '\0';
        rccrash_async_image_t* image = &extra->images[extra->count];
        image->node.store(nullptr);
        image->kind = RCCRASH_IMAGE_ELF;
        if (rccrash_async_elf_init_async(&image->elf, rccrash_task_self(), name, header) == RCCRASH_ERROR_NONE)
            extra->count += 1;
    }
    rccrash_async_image_list_set_reading(list, false);
    return extra->count;
}
