// Compiled into every program of a sanitizer build: what LeakSanitizer should not report.
// These are caches that system libraries keep for the life of the process, not leaks of ours.
extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
    return
        // fontconfig's pattern and charset caches
        "leak:libfontconfig.so\n"
        // OpenSSL's per-thread state on the network threads
        "leak:CRYPTO_zalloc\n"
        "leak:libcrypto.so\n"
        // libdbus's connection buffers, opened by SDL's X11 video for a window on a display
        "leak:libdbus-1.so\n"
        // libpulse's client state, kept by SDL's PulseAudio backend after capture closes
        "leak:libpulse.so\n";
}
