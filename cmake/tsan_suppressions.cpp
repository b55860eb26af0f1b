// Compiled into every program of a ThreadSanitizer build: what it should not report.
extern "C" __attribute__((used, visibility("default"))) const char* __tsan_default_suppressions() {
    return
        // Libraries opened when first needed (libcurl and the TLS, ASN.1... libraries it brings, on
        // a network thread) run their constructors inside openLibrary, and their destructors inside
        // closeLibrary or at exit on the thread that ends the process: each under the dynamic
        // loader's lock, which the sanitizer does not see.
        "race:platform::openLibrary\n"
        "race:platform::closeLibrary\n"
        // libpulse is not instrumented, and hands its memory from thread to thread (SDL's device
        // watcher, our capture thread, the opener) through lock-free free lists the sanitizer
        // cannot see: what it would report inside libpulse is not ours.
        "race:libpulsecommon\n"
        "race:libpulse.so\n";
}
