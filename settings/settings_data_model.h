#pragma once
// The data model the settings screens read and write: the application's one (DataModel::shared())
// unless another was put in its place, as tests do with a catalogue of their own.
class DataModel;
class FrequencyAndPitch;
class AudioDevice;

namespace settingsdata {

DataModel& model();
// Puts `model` in place of the application's own; nullptr goes back to it. Not owned.
void setModel(DataModel* model);

// The pitch tables the settings rebuild: the application's one (FrequencyAndPitch::sharedInstance())
// unless another was put in its place. Not owned.
FrequencyAndPitch& pitches();
void setPitches(FrequencyAndPitch* pitches);

// The audio device whose inputs the settings list and choose: the application's one
// (DudirApp::sharedInstance().audioDevice()) unless another was put in its place. Not owned.
AudioDevice& audioDevice();
void setAudioDevice(AudioDevice* device);

}  // namespace settingsdata
