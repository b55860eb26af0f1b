#pragma once
// The thin plain-function layer through which the tuner starts the audio device of DudirApp and
// registers its callbacks.
#include <cstdint>

#include "dudir/audio_device.h"

// Sets up the audio session; runs once per process (a second call stops the process).
// 0 on success, 1 on failure.
std::int32_t AudioHardwareInitialize();
// Builds and starts the I/O unit. 0 on success, 1 on failure (logged).
std::int32_t AudioHardwareRecordingStart();
std::int32_t AudioHardwareSetPlayerCallback(AudioDevice::SampleCallback callback);
std::int32_t AudioHardwareSetRecorderCallback(AudioDevice::SampleCallback callback);
// Whether only measurements need the input now (it is quiet, or its level is not shown), asked
// after each buffer recorded (see AudioDevice::setQuietTest).
std::int32_t AudioHardwareSetQuietTest(AudioDevice::QuietTest test);
