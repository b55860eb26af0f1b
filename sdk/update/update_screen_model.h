#pragma once
// The decisions of the update screen, apart from its views: which versions get a row, what each
// row's release-notes cell shows, row and footer heights, and the store button's states.
#include <cstddef>
#include <string>
#include <vector>

#include "sdk/update/app_version_meta_info.h"

namespace sdk {

// The store button's states: no update service (a store build), idle, checking, a newer version
// to install, installing.
enum class RVZStoreButtonState : unsigned long {
    Offline = 0,
    Check = 1,
    Searching = 2,
    Update = 3,
    Installing = 4
};

struct RVZStoreButtonLook {
    std::string labelKey;  // localisation key of the label
    bool enabled;
};
// The look of a state; states above 4 have none (the button stays as it is).
std::optional<RVZStoreButtonLook> rvz_storeButtonLook(unsigned long state);

// The rows listed at first (indexes into `versions`, newest first): every version newer than the
// installed one, the installed one only when it is the newest; everything when it is not listed.
// With `showAll`, every version.
std::vector<std::size_t> rvz_listedVersionIndexes(const RVZAppVersionList& versions,
                                                  const std::string& currentVersion, bool showAll);
// The rows "show previous versions" appends: the installed version (unless it is the newest,
// listed already) and every older one; nothing when the installed version is not listed.
std::vector<std::size_t> rvz_previousVersionIndexes(const RVZAppVersionList& versions,
                                                    const std::string& currentVersion);

// The HTML fragment of a version's release-notes cell.
std::string rvz_updateCellContent(const RVZAppVersionMetaInfo& version, bool isNewest,
                                  const std::string& currentVersion, bool preIOS7);

// A row's height: the measured page height, or 250 for the first row and 44 for the others
// until measured.
double rvz_updateRowHeight(double measured, std::size_t row);
// The footer's height: the gap below the content when it exceeds 100 points, else 50.
double rvz_updateFooterHeight(double contentHeight, double viewHeight);

}  // namespace sdk
