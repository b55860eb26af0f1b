#pragma once
// Shared libraries opened when first needed: the sound decoder (libavformat and libavcodec, with
// the hundred-odd codec libraries they bring) and the PDF renderer (poppler) serve occasional
// jobs, so a start that never plays a recorded sound or shows a PDF never loads them. Whoever
// follows the process's loaded images (the crash capture's image list) is told after each library
// opened here.
#include <string>

namespace platform {

// Opens the library by its file name (an soname such as "libpoppler-glib.so.8", looked up where
// the loader looks), its symbols bound now and kept to itself; it stays open for the process.
// Null with `error` set to the loader's words when it cannot be opened.
void* openLibrary(const std::string& name, std::string* error = nullptr);
// The address of `symbol` in a library openLibrary gave, or null with `error` set.
void* librarySymbol(void* library, const char* symbol, std::string* error = nullptr);

// Called (on the opening thread) after each library openLibrary opened; null: nobody. One
// observer at a time.
void setLibraryOpenedObserver(void (*observer)());

}  // namespace platform
