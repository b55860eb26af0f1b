/* A library whose constructor never returns: whoever opens it holds the loader's lock forever.
   It says it has started by writing one byte to the descriptor named in CRASH_HELPER_READY_FD. */
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void block_forever(void) {
    const char* fd = getenv("CRASH_HELPER_READY_FD");
    if (fd) {
        char c = 'r';
        (void)!write(atoi(fd), &c, 1);
    }
    for (;;) pause();
}

int blocking_plugin_marker(void) {
    return 42;
}
