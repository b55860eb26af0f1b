/*
 * Keeps a sliding window of frames in a circular byte buffer that one thread fills while another
 * copies it out. Creation leaves the ring not ready, so a reset must come before the first write
 * or read. A write copies its bytes, then publishes the new position, and raises the full flag
 * last; a read checks the flag before the position, so seeing the flag guarantees a position and
 * samples at least that recent. The position marks the next slot to overwrite.
 */
#include "dudir/sat_ring.h"

#include <cstdlib>
#include <cstring>

#include "platform/foundation/fatal.h"

namespace {

// Byte moves into or out of the shared storage. Positions in the ring are whole samples, so the
// copies go sample by sample (2 bytes for the tuner) with relaxed atomic accesses on the ring side.
template <bool kIntoRing>
void moveBytes(std::uint8_t* dst, const std::uint8_t* src, std::size_t n) {
    // A write that ends exactly at the end of the storage asks for a wrapped part of zero bytes.
    if (n == 0) return;
    auto aligned = [](const void* p, std::size_t a) {
        return (reinterpret_cast<std::uintptr_t>(p) % a) == 0;
    };
    // Picks the widest unit that divides the length and suits both addresses: with aligned
    // pointers 8 bytes move as two words and 6 bytes as three half-words; an odd length goes byte
    // by byte.
    if (n % 4 == 0 && aligned(dst, 4) && aligned(src, 4)) {
        auto* d = reinterpret_cast<std::uint32_t*>(dst);
        auto* s = reinterpret_cast<const std::uint32_t*>(src);
        for (std::size_t i = 0; i < n / 4; ++i) {
            if constexpr (kIntoRing)
                __atomic_store_n(d + i, s[i], __ATOMIC_RELAXED);
            else
                d[i] = __atomic_load_n(s + i, __ATOMIC_RELAXED);
        }
    } else if (n % 2 == 0 && aligned(dst, 2) && aligned(src, 2)) {
        auto* d = reinterpret_cast<std::uint16_t*>(dst);
        auto* s = reinterpret_cast<const std::uint16_t*>(src);
        for (std::size_t i = 0; i < n / 2; ++i) {
            if constexpr (kIntoRing)
                __atomic_store_n(d + i, s[i], __ATOMIC_RELAXED);
            else
                d[i] = __atomic_load_n(s + i, __ATOMIC_RELAXED);
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            if constexpr (kIntoRing)
                __atomic_store_n(dst + i, src[i], __ATOMIC_RELAXED);
            else
                dst[i] = __atomic_load_n(src + i, __ATOMIC_RELAXED);
        }
    }
}

void writeRing(SatRing* ring, const std::uint8_t* data, std::int32_t frameCount) {
    // With fewer frames than slots the copy wraps at most once, so two moves are enough.
    DUDIR_ASSERT(frameCount < ring->slotCount, "writeRing");
    std::uint8_t* pos = ring->writePosition.load(std::memory_order_relaxed);  // only this thread writes it
    const std::ptrdiff_t room = ring->bufferLastByte + 1 - pos;
    const bool wholeSamples = room % ring->bytesPerSample == 0;
    DUDIR_ASSERT(wholeSamples, "writeRing");
    const std::ptrdiff_t bytes =
        static_cast<std::ptrdiff_t>(ring->channels) * frameCount * ring->bytesPerSample;
    if (bytes < room) {
        moveBytes<true>(pos, data, static_cast<std::size_t>(bytes));
        pos += bytes;
    } else {
        moveBytes<true>(pos, data, static_cast<std::size_t>(room));
        moveBytes<true>(ring->bufferStart, data + room, static_cast<std::size_t>(bytes - room));
        pos = ring->bufferStart + (bytes - room);
    }
    if (pos > ring->bufferLastByte) pos = ring->bufferStart;
    ring->writePosition.store(pos, std::memory_order_release);
}

}  // namespace

std::int32_t SatRingCreate(SatRing* ring, std::int32_t capacity, std::int32_t channels,
                           std::int32_t bytesPerSample) {
    DUDIR_ASSERT(ring != nullptr, "SatRingCreate");
    DUDIR_ASSERT(capacity > 0 && channels > 0 && bytesPerSample > 0, "SatRingCreate");
    ring->capacity = capacity;
    ring->channels = channels;
    ring->bytesPerSample = bytesPerSample;
    ring->bytesPerFrame = channels * bytesPerSample;
    // One extra slot is the next to be overwritten, the other holds the newest frame, which reads
    // leave out. With capacity 4 there are 6 slots: at write position 2 a read takes slots 3, 4, 5
    // and 0, leaving out 1 (newest) and 2 (oldest).
    ring->slotCount = capacity + 2;
    ring->sizeInBytes = ring->slotCount * channels * bytesPerSample;
    ring->bufferStart = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(ring->sizeInBytes)));
    DUDIR_ASSERT(ring->bufferStart != nullptr, "SatRingCreate");
    ring->bufferLastByte = ring->bufferStart + ring->sizeInBytes - 1;
    ring->writePosition.store(ring->bufferStart, std::memory_order_release);
    ring->framesWritten = 0;
    ring->full.store(0, std::memory_order_release);
    ring->ready.store(0, std::memory_order_release);
    return 0;
}

std::int32_t SatRingReset(SatRing* ring) {
    DUDIR_ASSERT(ring != nullptr && ring->bufferStart != nullptr, "SatRingReset");
    // The write position stays where it is, since filling can resume at any slot. The stores are
    // atomic because a reader may be copying the same bytes.
    for (std::int32_t i = 0; i < ring->sizeInBytes; ++i)
        __atomic_store_n(ring->bufferStart + i, 0, __ATOMIC_RELAXED);
    ring->framesWritten = 0;
    ring->full.store(0, std::memory_order_release);
    ring->ready.store(1, std::memory_order_release);
    return 0;
}

std::int32_t SatRingWriteFrames(SatRing* ring, const void* frames, std::int32_t frameCount) {
    DUDIR_ASSERT(ring != nullptr && ring->ready.load(std::memory_order_acquire) == 1, "SatRingWriteFrames");
    DUDIR_ASSERT(frameCount >= 0 && (frameCount == 0 || frames != nullptr), "SatRingWriteFrames");
    const auto* data = static_cast<const std::uint8_t*>(frames);
    std::int32_t keep = frameCount;
    if (keep >= ring->slotCount) {
        // Only the newest slotCount - 1 frames of an oversized write can survive it.
        keep = ring->slotCount - 1;
        data += static_cast<std::ptrdiff_t>(frameCount - keep) * ring->bytesPerFrame;
    }
    if (keep > 0) writeRing(ring, data, keep);
    if (ring->framesWritten < ring->slotCount) {
        // Counts the frames offered, not those kept, and stops at slotCount so the counter cannot
        // overflow. Ten frames into a new ring of 6 slots store only 5 yet make it full: the one
        // unwritten slot is at the write position, which reads skip.
        std::int64_t total = static_cast<std::int64_t>(ring->framesWritten) + frameCount;
        if (total >= ring->slotCount) {
            ring->framesWritten = ring->slotCount;
            ring->full.store(1, std::memory_order_release);
        } else {
            ring->framesWritten = static_cast<std::int32_t>(total);
        }
    }
    return 0;
}

std::int32_t SatRingRead(SatRing* ring, void* out) {
    DUDIR_ASSERT(ring != nullptr && ring->ready.load(std::memory_order_acquire) == 1, "SatRingRead");
    const std::int32_t full = ring->full.load(std::memory_order_acquire);
    DUDIR_ASSERT(full == 0 || full == 1, "SatRingRead");
    auto* dst = static_cast<std::uint8_t*>(out);
    const std::size_t windowBytes = static_cast<std::size_t>(ring->capacity) * ring->bytesPerFrame;
    if (!full) {
        std::memset(dst, 0, windowBytes);
        return 0;
    }
    std::uint8_t* start = ring->writePosition.load(std::memory_order_acquire) + ring->bytesPerFrame;
    // From the last slot, one frame further is just past the storage, and subtracting its size
    // gives the first slot.
    if (start > ring->bufferLastByte) start -= ring->sizeInBytes;
    const std::size_t toEnd = static_cast<std::size_t>(ring->bufferLastByte + 1 - start);
    if (windowBytes <= toEnd) {
        moveBytes<false>(dst, start, windowBytes);
    } else {
        moveBytes<false>(dst, start, toEnd);
        moveBytes<false>(dst + toEnd, ring->bufferStart, windowBytes - toEnd);
    }
    return 2;
}

// Accepts null and an already destroyed ring, as the pointer is cleared. Both threads must be done
// with the ring first, because the storage is freed before ready drops.
void SatRingDestroy(SatRing* ring) {
    if (!ring) return;
    std::free(ring->bufferStart);
    ring->bufferStart = ring->bufferLastByte = nullptr;
    ring->writePosition.store(nullptr);
    ring->ready.store(0);
    ring->full.store(0);
}
