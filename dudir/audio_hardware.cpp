/*
 * Plain functions that forward to the AudioDevice of the shared DudirApp and turn its yes-or-no
 * answers into 0 or 1. AudioHardwareInitialize must have succeeded before a recording start
 * reaches the device. The setters make no such check and always return 0.
 */
#include "dudir/audio_hardware.h"

#include <atomic>

#include "dudir/dudir_app.h"
#include "dudir/dudir_log.h"
#include "platform/foundation/fatal.h"

namespace {
std::atomic<bool> gInitializeCalled{false};
std::atomic<bool> gInitialized{false};
}  // namespace

std::int32_t AudioHardwareInitialize() {
    // The exchange tests and sets in one step, so of two threads calling at once only one goes on.
    // The flag is set before the outcome is known: after a failed setup there is no second try,
    // and each recording start returns 1.
    if (gInitializeCalled.exchange(true)) platform::fatal("AudioHardwareInitialize", "called a second time");
    const bool ok = DudirApp::sharedInstance().audioDevice().initAVAudioSession();
    if (!ok) DudirLog("Audio Session init FAIL");
    gInitialized = ok;
    return ok ? 0 : 1;
}

std::int32_t AudioHardwareRecordingStart() {
    if (!gInitialized) {
        DudirLog("Audio  Hardware not initialized AHRS");
        return 1;
    }
    AudioDevice& device = DudirApp::sharedInstance().audioDevice();
    if (!device.initAudioUnit(1)) {
        // The audio device said what is missing, in plain words.
        DudirLogDebug("AudioHardwareRecordingStart initAudioUnit Fail ");
        return 1;
    }
    if (!device.startAudioUnit()) {
        DudirLog("AudioHardwareRecordingStart startAudioUnit FAIL  ");
        return 1;
    }
    return 0;
}

std::int32_t AudioHardwareSetPlayerCallback(AudioDevice::SampleCallback callback) {
    DudirApp::sharedInstance().audioDevice().setPlayerCallback(callback);
    return 0;
}

std::int32_t AudioHardwareSetRecorderCallback(AudioDevice::SampleCallback callback) {
    DudirApp::sharedInstance().audioDevice().setRecorderCallback(callback);
    return 0;
}

std::int32_t AudioHardwareSetQuietTest(AudioDevice::QuietTest test) {
    DudirApp::sharedInstance().audioDevice().setQuietTest(test);
    return 0;
}
