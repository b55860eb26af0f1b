// The decisions of the update screen.
#include "sdk/update/update_screen_model.h"

#include <cmath>

#include "sdk/core/helper.h"

namespace sdk {

std::optional<RVZStoreButtonLook> rvz_storeButtonLook(unsigned long state) {
    switch (state) {
        case 0:
            return RVZStoreButtonLook{"UpdateButtonOffline", false};
        case 1:
            return RVZStoreButtonLook{"UpdateButtonCheck", true};
        case 2:
            return RVZStoreButtonLook{"UpdateButtonSearching", false};
        case 3:
            return RVZStoreButtonLook{"UpdateButtonUpdate", true};
        case 4:
            return RVZStoreButtonLook{"UpdateButtonInstalling", false};
        default:
            return std::nullopt;
    }
}

std::vector<std::size_t> rvz_listedVersionIndexes(const RVZAppVersionList& versions,
                                                  const std::string& currentVersion, bool showAll) {
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < versions.size(); ++i) {
        if (showAll) {
            rows.push_back(i);
            continue;
        }
        if (versions[i].version.value_or("") != currentVersion) {
            rows.push_back(i);
            continue;
        }
        if (i == 0) rows.push_back(i);
        break;
    }
    return rows;
}

std::vector<std::size_t> rvz_previousVersionIndexes(const RVZAppVersionList& versions,
                                                    const std::string& currentVersion) {
    std::vector<std::size_t> rows;
    bool found = false;
    for (std::size_t i = 0; i < versions.size(); ++i) {
        if (!found) {
            if (versions[i].version.value_or("") != currentVersion) continue;
            found = true;
            if (i == 0) continue;  // the newest: listed already
        }
        rows.push_back(i);
    }
    return rows;
}

std::string rvz_updateCellContent(const RVZAppVersionMetaInfo& v, bool isNewest,
                                  const std::string& currentVersion, bool preIOS7) {
    std::string detail;
    if (v.date) detail += v.dateString();
    if (v.size) {
        if (!detail.empty()) detail += " - ";
        detail += v.sizeInMB();
    }
    std::string marker;
    if (v.version.value_or("") == currentVersion)
        marker = "<span style=\"float:right;\"><b>" + rvz_localizedSDKString(std::string("UpdateInstalled")) +
                 "</b></span>";
    bool hasNotes = v.notes && !v.notes->empty();
    if (isNewest && !hasNotes) {
        return std::string("<div style=\"min-height:") + (preIOS7 ? "200" : "130") +
               "px;vertical-align:middle;text-align:center;\">" +
               rvz_localizedSDKString(std::string("UpdateNoReleaseNotesAvailable")) + "</div>";
    }
    return "<p><b>" + v.versionString() + "</b>" + marker + "<br/><small>" + detail + "</small></p><p>" +
           v.notesOrEmptyString() + "</p>";
}

double rvz_updateRowHeight(double measured, std::size_t row) {
    if (measured != 0) return measured;
    return row == 0 ? 250 : 44;
}

double rvz_updateFooterHeight(double contentHeight, double viewHeight) {
    double gap = std::trunc(viewHeight) - std::trunc(contentHeight);
    return gap > 100 ? gap : 50;
}

}  // namespace sdk
