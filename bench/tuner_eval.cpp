// The tuner's measurement over recorded notes, for scripts/tuner-eval.py: each note of a recording
// made of equal slots goes through the recorder callback in 1024-frame buffers, as the capture
// delivers it, and a measurement is asked for every 4 buffers (93 ms) from 0.28 s into the note to
// its end; every report is printed. It also mixes pink noise into such a recording at a signal to
// noise ratio taken note by note.
//
//   tuner_eval read FILE.wav SLOT_SECONDS NOTE_SECONDS
//       one line per slot: its index, then each report's frequency (-1 for no reading)
//   tuner_eval mix FILE.wav NOISE.wav SNR_DB SLOT_SECONDS NOTE_SECONDS OUT.wav
//       OUT = FILE + NOISE, the noise scaled in each slot so that the note's power over the stretch
//       measured is SNR_DB above it (each slot hears another stretch of the noise)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dudir/dudir.h"
#include "platform/audio/file_input.h"
#include "tests/dudir/tuner_test_util.h"

namespace {

constexpr std::size_t kRate = 44100;

std::vector<std::int16_t> load(const char* path) {
    platform::Error error;
    auto samples = platform::audio::loadWavMono44100(path, &error);
    if (!samples) {
        std::fprintf(stderr, "tuner_eval: %s\n", error.text.c_str());
        std::exit(2);
    }
    return *samples;
}

bool writeWav(const char* path, const std::vector<std::int16_t>& s) {
    FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    auto u32 = [&](std::uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto u16 = [&](std::uint16_t v) { std::fwrite(&v, 2, 1, f); };
    const std::uint32_t bytes = static_cast<std::uint32_t>(s.size() * 2);
    std::fwrite("RIFF", 1, 4, f);
    u32(36 + bytes);
    std::fwrite("WAVEfmt ", 1, 8, f);
    u32(16);
    u16(1);
    u16(1);
    u32(kRate);
    u32(kRate * 2);
    u16(2);
    u16(16);
    std::fwrite("data", 1, 4, f);
    u32(bytes);
    std::fwrite(s.data(), 2, s.size(), f);
    return std::fclose(f) == 0;
}

int read(const char* file, double slotSeconds, double noteSeconds) {
    const auto samples = load(file);
    const auto slot = static_cast<std::size_t>(slotSeconds * kRate);
    const auto note = static_cast<std::size_t>(noteSeconds * kRate);
    for (std::size_t k = 0, start = 0; start + note <= samples.size(); ++k, start += slot) {
        std::printf("%zu", k);
        for (const float f : tunertest::readingsOverNote(samples, start, note)) std::printf(" %.9g", f);
        std::printf("\n");
    }
    return 0;
}

int mix(const char* file, const char* noiseFile, double snr, double slotSeconds, double noteSeconds,
        const char* out) {
    auto samples = load(file);
    const auto noise = load(noiseFile);
    const auto slot = static_cast<std::size_t>(slotSeconds * kRate);
    if (noise.size() < slot) {
        std::fprintf(stderr, "tuner_eval: the noise is shorter than a slot\n");
        return 2;
    }
    tunertest::addNoise(samples, noise, snr, slot, static_cast<std::size_t>(noteSeconds * kRate));
    return writeWav(out, samples) ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "read") == 0)
        return read(argv[2], std::atof(argv[3]), std::atof(argv[4]));
    if (argc == 8 && std::strcmp(argv[1], "mix") == 0)
        return mix(argv[2], argv[3], std::atof(argv[4]), std::atof(argv[5]), std::atof(argv[6]), argv[7]);
    std::fprintf(stderr,
                 "usage: tuner_eval read FILE.wav SLOT_SECONDS NOTE_SECONDS\n"
                 "       tuner_eval mix FILE.wav NOISE.wav SNR_DB SLOT_SECONDS NOTE_SECONDS OUT.wav\n");
    return 2;
}
