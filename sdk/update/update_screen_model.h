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

// What the release notes may take, in bytes of the HTML laid out: of one version, and of every
// version listed (the newest first). Release notes are read, not stored: a few kilobytes are
// long notes; a feed's megabytes would take the screen to gigabytes and the preferences, which
// cache the list, past what they may hold. Notes beyond these end in "…" and, when the feed names
// the version's download page, a link to it.
inline constexpr std::size_t kRVZReleaseNotesMaxBytes = 16 * 1024;
inline constexpr std::size_t kRVZReleaseNotesTotalBytes = 64 * 1024;

// Release notes as the update screen lays them out: their content only (no style sheets and no
// styles that reach past their own text, nothing but content elements: see ui::htmlContentFragment),
// at most `maxBytes` long. `cut`: something did not fit.
std::string rvz_releaseNotesContent(const std::string& notes, std::size_t maxBytes, bool* cut = nullptr);

// Keeps of each version's notes only what the screen lays out, the versions taken in list order
// against kRVZReleaseNotesTotalBytes: what a feed or an older cache gave beyond that is dropped,
// and the version marked notesShortened.
void rvz_keepReleaseNotesBounded(RVZAppVersionList& versions);

// The HTML fragment of a version's release-notes cell. Its notes take at most
// kRVZReleaseNotesMaxBytes, and at most `*notesBudget` when given, which is lowered by what they
// took (the rows of one screen share kRVZReleaseNotesTotalBytes). The feed's texts (version, notes)
// are shown as text or as content: none of them can style the row's own line.
std::string rvz_updateCellContent(const RVZAppVersionMetaInfo& version, bool isNewest,
                                  const std::string& currentVersion, bool preIOS7,
                                  std::size_t* notesBudget = nullptr);

// A row's height: the measured page height, or 250 for the first row and 44 for the others
// until measured.
double rvz_updateRowHeight(double measured, std::size_t row);
// The footer's height: the gap below the content when it exceeds 100 points, else 50.
double rvz_updateFooterHeight(double contentHeight, double viewHeight);

}  // namespace sdk
