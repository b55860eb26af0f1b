#include "platform/foundation/library.h"

#include <dlfcn.h>

#include <atomic>

namespace platform {

namespace {

std::atomic<void (*)()> gObserver{nullptr};

}  // namespace

void* openLibrary(const std::string& name, std::string* error) {
    dlerror();  // the loader's words are kept per thread: only this call's are read below
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        if (error) *error = why ? why : name + ": cannot be opened";
        return nullptr;
    }
    if (auto observer = gObserver.load()) observer();
    return handle;
}

void* librarySymbol(void* library, const char* symbol, std::string* error) {
    dlerror();
    void* address = library ? dlsym(library, symbol) : nullptr;
    if (!address && error) {
        const char* why = library ? dlerror() : nullptr;
        *error = why ? why : std::string(symbol) + ": not found";
    }
    return address;
}

bool closeLibrary(void* library, std::string* error) {
    if (!library) {
        if (error) *error = "no library to close";
        return false;
    }
    dlerror();
    const bool closed = dlclose(library) == 0;
    if (!closed && error) {
        const char* why = dlerror();
        *error = why ? why : "the library cannot be closed";
    }
    // Also after a refusal: what is mapped now is what the observer should see.
    if (auto observer = gObserver.load()) observer();
    return closed;
}

void setLibraryOpenedObserver(void (*observer)()) {
    gObserver.store(observer);
}

}  // namespace platform
