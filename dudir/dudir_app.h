#pragma once
// DudirApp: the process-wide object that owns the one AudioDevice (and, from launch, makes the note
// tables). Made once, on the first call of sharedInstance, and never destroyed.
#include <memory>

#include "dudir/audio_device.h"

class DudirApp {
  public:
    static DudirApp& sharedInstance();

    AudioDevice& audioDevice() { return *audioDevice_; }

    // Logs "Make with CGRectMake(x, y, w, h);" (a debugging aid).
    static void logRect(double x, double y, double width, double height);

  private:
    DudirApp();
    void initializeAudioDevice();
    std::unique_ptr<AudioDevice> audioDevice_;
};
