// An output-only I/O unit for tests: 44.1 kHz, 16-bit signed stereo, fed by the given render
// callback. With SDL_AUDIODRIVER=disk it writes to SDL_DISKAUDIOFILE, so players have something to
// mix into and what they play can be read back. Call it under ASSERT_NO_FATAL_FAILURE.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "platform/audio/io_unit.h"

namespace testsupport {

// Signed 16-bit linear PCM at 44.1 kHz with the given number of channels.
inline platform::audio::StreamFormat pcm16(std::uint32_t channels) {
    platform::audio::StreamFormat f;
    f.sampleRate = 44100;
    f.formatID = platform::audio::kFormatLinearPCM;
    f.formatFlags = platform::audio::kFormatFlagIsSignedInteger;
    f.framesPerPacket = 1;
    f.bitsPerChannel = 16;
    f.channelsPerFrame = channels;
    f.bytesPerFrame = f.bytesPerPacket = 2 * channels;
    return f;
}

inline void startStereoOutput(std::unique_ptr<platform::audio::IOUnit>* unit,
                              platform::audio::RenderCallback render, void* refCon) {
    using namespace platform::audio;
    ASSERT_EQ(IOUnit::create(unit), kIOUnitNoErr);
    ASSERT_EQ((*unit)->enableIO(kOutputElement, true), kIOUnitNoErr);
    ASSERT_EQ((*unit)->setStreamFormat(kOutputElement, pcm16(2)), kIOUnitNoErr);
    ASSERT_EQ((*unit)->setRenderCallback(render, refCon), kIOUnitNoErr);
    ASSERT_EQ((*unit)->initialize(), kIOUnitNoErr);
    ASSERT_TRUE((*unit)->playbackOpen());
    ASSERT_EQ((*unit)->start(), kIOUnitNoErr);
}

// A render callback that writes silence.
inline std::int32_t renderSilence(void*, std::int16_t* frames, std::uint32_t count) {
    std::fill(frames, frames + 2 * count, std::int16_t{0});
    return 0;
}

}  // namespace testsupport
