#pragma once
// SatRing: a ring of audio frames shared by one writer (the audio input thread) and one reader (the
// measuring thread) without a lock. The storage holds two frames more than the capacity; a read
// hands out the `capacity` frames that precede the newest one, oldest first, once the ring is full.
//
// The write position and the full flag are published with release/acquire ordering and the sample
// bytes are moved with relaxed atomic accesses, so a read that overlaps a write may see a frame half
// old and half new (the tuner accepts that) but never races in the language's sense.
#include <atomic>
#include <cstdint>

struct SatRing {
    std::int32_t capacity = 0;
    std::uint8_t* bufferStart = nullptr;
    std::uint8_t* bufferLastByte = nullptr;
    std::atomic<std::uint8_t*> writePosition{nullptr};
    std::int32_t bytesPerFrame = 0;
    std::int32_t sizeInBytes = 0;
    std::int32_t slotCount = 0;
    std::int32_t channels = 0;
    std::int32_t bytesPerSample = 0;
    std::int32_t framesWritten = 0;  // writer only
    std::atomic<std::int32_t> full{0};
    std::atomic<std::uint8_t> ready{0};
};

// Sizes the ring and allocates (capacity + 2) x channels x bytesPerSample bytes. Returns 0.
std::int32_t SatRingCreate(SatRing* ring, std::int32_t capacity, std::int32_t channels,
                           std::int32_t bytesPerSample);
// Zeroes the storage, clears the frame count (reads give zero bytes until the ring is full again)
// and makes the ring ready; the writer may call it while a reader reads. Returns 0.
std::int32_t SatRingReset(SatRing* ring);
// Appends frames. A write of more than capacity + 1 frames keeps only its newest capacity + 1
// frames (the older ones would be overwritten by the same write anyway). Returns 0.
std::int32_t SatRingWriteFrames(SatRing* ring, const void* frames, std::int32_t frameCount);
// Copies capacity frames into `out`: 0 and zero bytes while the ring is not full, 2 and the window
// once it is.
std::int32_t SatRingRead(SatRing* ring, void* out);
// Releases the storage (tests and tools; the tuner's ring lives for the whole process).
void SatRingDestroy(SatRing* ring);
