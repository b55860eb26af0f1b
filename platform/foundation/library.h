#pragma once
// Shared libraries opened when first needed: the sound decoder (libavformat and libavcodec, with
// the hundred-odd codec libraries they bring) and the PDF renderer (poppler) serve occasional
// jobs, so a start that never plays a recorded sound or shows a PDF never loads them; the network
// library (libcurl) is opened for the transfers and closed again when none has run for a while.
// Whoever follows the process's loaded images (the crash capture's image list) is told after each
// library opened or closed here.
#include <string>

namespace platform {

// Opens the library by its file name (an soname such as "libpoppler-glib.so.8", looked up where
// the loader looks), its symbols bound now and kept to itself; it stays open until closeLibrary.
// Null with `error` set to the loader's words when it cannot be opened.
void* openLibrary(const std::string& name, std::string* error = nullptr);
// The address of `symbol` in a library openLibrary gave, or null with `error` set.
void* librarySymbol(void* library, const char* symbol, std::string* error = nullptr);

// Closes a library openLibrary gave: its images (and those only it brought) leave the process
// unless something else still holds them. Nothing may use its symbols afterwards. False with
// `error` set when the loader refuses.
bool closeLibrary(void* library, std::string* error = nullptr);

// Called (on the opening or closing thread) after each library openLibrary opened and each
// closeLibrary closed; null: nobody. One observer at a time.
void setLibraryOpenedObserver(void (*observer)());

}  // namespace platform
