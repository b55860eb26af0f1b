/*
 * Holds a single process-wide pointer and decides at each call which data model model() returns.
 */
#include "settings/settings_data_model.h"

#include "dudir/data_model.h"

namespace settingsdata {
namespace {
DataModel* gModel = nullptr;
}

DataModel& model() {
    return gModel ? *gModel : DataModel::shared();
}

void setModel(DataModel* model) {
    gModel = model;
}

}  // namespace settingsdata
