#pragma once
// The data model the settings screens read and write: the application's one (DataModel::shared())
// unless another was put in its place, as tests do with a catalogue of their own.
class DataModel;

namespace settingsdata {

DataModel& model();
// Puts `model` in place of the application's own; nullptr goes back to it. Not owned.
void setModel(DataModel* model);

}  // namespace settingsdata
