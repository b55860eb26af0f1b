// Compiled into every program of a ThreadSanitizer build: what it should not report.
extern "C" __attribute__((used, visibility("default"))) const char* __tsan_default_suppressions() {
    return
        // Libraries opened when first needed (libcurl and the TLS, ASN.1... libraries it brings, on
        // a network thread) run their constructors inside openLibrary, and their destructors inside
        // closeLibrary or at exit on the thread that ends the process: each under the dynamic
        // loader's lock, which the sanitizer does not see.
        "race:platform::openLibrary\n"
        "race:platform::closeLibrary\n";
}
