#include "dudir/dudir_app.h"

#include "dudir/dudir_log.h"
#include "dudir/frequency_and_pitch.h"

DudirApp& DudirApp::sharedInstance() {
    static DudirApp* app = new DudirApp;  // lives for the whole process
    return *app;
}

DudirApp::DudirApp() {
    initializeAudioDevice();
}

void DudirApp::initializeAudioDevice() {
    audioDevice_ = std::make_unique<AudioDevice>();
    // The note and temperament tables are made here too, so they exist from launch.
    FrequencyAndPitch::sharedInstance();
}

void DudirApp::logRect(double x, double y, double width, double height) {
    DudirLog("Make with CGRectMake(%.0f, %.0f, %.0f, %.0f);", x, y, width, height);
}
