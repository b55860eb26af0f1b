// A microphone for bench/idle: mono signed 16-bit samples at 44 100 Hz, written in blocks of 1024
// frames, either into a FIFO (a PulseAudio pipe source reads it) paced by the clock as a sound card
// would deliver them, or to standard output as fast as the reader takes them (pacat paces itself).
//
//   tone_feed OUT SOUND
//   OUT:    a FIFO's path, or - for standard output
//   SOUND:  silent | steady:HZ | waver:HZ:CENTS:RATE   (a sine of HZ whose pitch swings CENTS either
//           side RATE times a second)
//
// Every program of a run hears the same samples from the same formula.
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { kFrames = 1024, kRate = 44100 };

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: tone_feed FIFO|- silent|steady:HZ|waver:HZ:CENTS:RATE\n");
        return 2;
    }
    double hz = 0, cents = 0, rate = 0;
    if (strcmp(argv[2], "silent") == 0) {
    } else if (sscanf(argv[2], "steady:%lf", &hz) == 1 && hz > 0) {
    } else if (sscanf(argv[2], "waver:%lf:%lf:%lf", &hz, &cents, &rate) == 3 && hz > 0) {
    } else {
        fprintf(stderr, "tone_feed: unknown sound %s\n", argv[2]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const int paced = strcmp(argv[1], "-") != 0;
    const int fd = paced ? open(argv[1], O_WRONLY) : 1;
    if (fd < 0) {
        fprintf(stderr, "tone_feed: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    int16_t block[kFrames];
    double phase = 0;
    uint64_t n = 0;
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (;;) {
        for (int i = 0; i < kFrames; ++i, ++n) {
            if (hz <= 0) {
                block[i] = 0;
                continue;
            }
            const double t = (double)n / kRate;
            const double f = hz * pow(2.0, cents / 1200.0 * sin(2 * M_PI * rate * t));
            phase += 2 * M_PI * f / kRate;
            if (phase > 2 * M_PI) phase -= 2 * M_PI;
            block[i] = (int16_t)lrint(0.3 * 32767 * sin(phase));
        }
        const char* p = (const char*)block;
        size_t left = sizeof block;
        while (left > 0) {
            const ssize_t w = write(fd, p, left);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return 0;  // the reader went away
            p += w;
            left -= (size_t)w;
        }
        if (!paced) continue;
        next.tv_nsec += (long)(1e9 * kFrames / kRate);
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        // A reader that did not read for a while (a source nobody listens to stops reading) gets
        // what a sound card gives after a pause: the sound of now, not a burst to catch up.
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if ((double)(now.tv_sec - next.tv_sec) + (now.tv_nsec - next.tv_nsec) / 1e9 > 0.1) next = now;
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) == EINTR) {
        }
    }
}
