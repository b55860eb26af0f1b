#include "settings/settings_data_model.h"

#include "dudir/data_model.h"
#include "dudir/dudir_app.h"
#include "dudir/frequency_and_pitch.h"

namespace settingsdata {
namespace {
DataModel* gModel = nullptr;
FrequencyAndPitch* gPitches = nullptr;
AudioDevice* gAudioDevice = nullptr;
}  // namespace

DataModel& model() {
    return gModel ? *gModel : DataModel::shared();
}

void setModel(DataModel* model) {
    gModel = model;
}

FrequencyAndPitch& pitches() {
    return gPitches ? *gPitches : FrequencyAndPitch::sharedInstance();
}

void setPitches(FrequencyAndPitch* pitches) {
    gPitches = pitches;
}

AudioDevice& audioDevice() {
    return gAudioDevice ? *gAudioDevice : DudirApp::sharedInstance().audioDevice();
}

void setAudioDevice(AudioDevice* device) {
    gAudioDevice = device;
}

}  // namespace settingsdata
