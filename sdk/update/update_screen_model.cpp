// The decisions of the update screen.
#include "sdk/update/update_screen_model.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/ui/html_fragment.h"
#include "sdk/core/helper.h"

namespace sdk {

// The state comes in as a plain number, so a value outside the enum reaches the default branch and
// gives no look. Only 1 and 3 give an enabled button.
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

// Walks from the newest entry and stops at the first one equal to the installed version. Versions
// are compared as text for equality only, so "newer" means nothing but "earlier in the list". With
// 3, 2, 1 listed and 2 installed this gives {0}, and rvz_previousVersionIndexes gives {1, 2}.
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
        // Without this row the list would be empty when the installed version is the newest.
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
            // `found` is already set here, so only index 0 is skipped and the later rows are all
            // appended.
            if (i == 0) continue;  // the newest: listed already
        }
        rows.push_back(i);
    }
    return rows;
}

std::string rvz_releaseNotesContent(const std::string& notes, std::size_t maxBytes, bool* cut) {
    ui::HtmlFragment f = ui::htmlContentFragment(notes, maxBytes);
    if (cut) *cut = f.cut;
    // A member of a local is not moved implicitly on return; without std::move the HTML would be
    // copied.
    return std::move(f.html);
}

void rvz_keepReleaseNotesBounded(RVZAppVersionList& versions) {
    std::size_t budget = kRVZReleaseNotesTotalBytes;
    for (RVZAppVersionMetaInfo& v : versions) {
        if (!v.notes || v.notes->empty()) continue;
        bool cut = false;
        // With five versions that each fill 16 KiB, the first four use up the 64 KiB and the fifth
        // is given a limit of 0.
        v.notes = rvz_releaseNotesContent(*v.notes, std::min(budget, kRVZReleaseNotesMaxBytes), &cut);
        // The budget is unsigned: taking off at most what is left keeps it from wrapping to a huge
        // value.
        budget -= std::min(budget, v.notes->size());
        // An earlier mark is kept, because notes already shortened fit on a second pass and would
        // report no cut.
        v.notesShortened = v.notesShortened || cut;
    }
}

std::string rvz_updateCellContent(const RVZAppVersionMetaInfo& v, bool isNewest,
                                  const std::string& currentVersion, bool preIOS7, std::size_t* notesBudget) {
    std::string detail;
    if (v.date) detail += v.dateString();
    if (const std::string size = v.sizeInMB(); !size.empty()) {
        if (!detail.empty()) detail += " - ";
        detail += size;
    }
    std::string marker;
    if (v.version.value_or("") == currentVersion)
        marker = "<span style=\"float:right;\"><b>" + rvz_localizedSDKString(std::string("UpdateInstalled")) +
                 "</b></span>";
    bool cut = false;
    std::string notes;
    if (v.notes && !v.notes->empty()) {
        // Without a shared budget SIZE_MAX leaves the per-version limit as the only one.
        const std::size_t room = std::min(kRVZReleaseNotesMaxBytes, notesBudget ? *notesBudget : SIZE_MAX);
        notes = rvz_releaseNotesContent(*v.notes, room, &cut);
        if (notesBudget) *notesBudget -= std::min(*notesBudget, notes.size());
    }
    // Notes shortened before they got here fit now, so the stored mark is what still brings up the
    // link to the full notes.
    cut = cut || v.notesShortened;
    // Notes that are empty because they were cut do not count as missing; that row goes on to the
    // normal layout, where the link can be added.
    if (isNewest && notes.empty() && !cut) {
        return std::string("<div style=\"min-height:") + (preIOS7 ? "200" : "130") +
               "px;vertical-align:middle;text-align:center;\">" +
               rvz_localizedSDKString(std::string("UpdateNoReleaseNotesAvailable")) + "</div>";
    }
    // The notes go in unescaped because they are already an HTML fragment; version and detail are
    // plain text and are escaped.
    std::string content = "<p><b>" + ui::htmlEscaped(v.versionString()) + "</b>" + marker + "<br/><small>" +
                          ui::htmlEscaped(detail) + "</small></p><p>" + notes + "</p>";
    // The rest of shortened notes is on the version's page, when the feed names one.
    if (cut && v.downloadPage)
        content += "<p><a href=\"" + ui::htmlEscaped(*v.downloadPage) + "\">" +
                   ui::htmlEscaped(rvz_localizedSDKString(std::string("UpdateFullReleaseNotes"))) +
                   "</a></p>";
    return content;
}

double rvz_updateRowHeight(double measured, std::size_t row) {
    // Exactly 0 stands for "not measured yet".
    if (measured != 0) return measured;
    return row == 0 ? 250 : 44;
}

double rvz_updateFooterHeight(double contentHeight, double viewHeight) {
    // Both heights lose their fraction before the subtraction: 568.9 and 468.2 give 568 - 468 =
    // 100, which is not above 100, so the footer is 50. Content taller than the view gives a
    // negative gap and also 50.
    double gap = std::trunc(viewHeight) - std::trunc(contentHeight);
    return gap > 100 ? gap : 50;
}

}  // namespace sdk
