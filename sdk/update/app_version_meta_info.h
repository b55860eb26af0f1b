#pragma once
// One build of the application as the distribution service lists it (an entry of the version
// feed's "versions" array): parsed with every field type-checked, compared, archived into the
// user defaults' cache, and formatted for the update alert and the update screen.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/value.h"
#include "sdk/core/helper.h"

namespace sdk {

// A feed's text, or nothing when it is no text or holds a NUL (everything after it would vanish
// where the text is shown).
OptString rvz_textWithoutNul(const platform::Value& v);

class RVZAppVersionMetaInfo {
  public:
    using UUIDs = std::map<std::string, std::string>;  // architecture -> executable UUID

    // A record from one feed entry. Each field is read from its key only when the value has the
    // expected type (a mistyped value counts as absent): texts for "title", "version",
    // "shortversion", "minimum_os_version" and "notes"; a number or a numeric text for
    // "timestamp" (seconds since 1970), "appsize" and "id"; a boolean, a number or the texts
    // "true"/"false"/"1"/"0" for "mandatory"; a map for "uuids", of which only text values are kept;
    // an absolute http or https address for "download_url" (the build's download page).
    // A text holding a NUL counts as absent. Anything but a map gives a record with every field
    // absent.
    static RVZAppVersionMetaInfo appVersionMetaInfoFromDict(const platform::Value& dict);

    // 0 clears the date; any other value is seconds since 1970.
    void setDateWithTimestamp(double secondsSince1970);

    // Title and build number non-empty and a date set.
    bool isValid() const;
    // True when some UUID value (not an architecture key) equals `uuid` exactly.
    bool hasUUID(const OptString& uuid) const;

    // Every field but versionID; a field absent on both sides compares equal.
    bool isEqualToAppVersionMetaInfo(const RVZAppVersionMetaInfo& other) const;
    bool operator==(const RVZAppVersionMetaInfo& other) const { return isEqualToAppVersionMetaInfo(other); }

    // The keyed archive: a map of the present fields under their archive keys.
    platform::Value encode() const;
    // From an archive; mistyped entries are absent, anything but a map gives an empty record.
    static RVZAppVersionMetaInfo decode(const platform::Value& archive);

    // "<localised UpdateVersion> 1.2 (45)", or "<localised UpdateVersion> 45" without a short version.
    std::string versionString() const;
    std::string nameAndVersionString() const;  // "<name> <versionString>"
    std::string dateString() const;            // medium date, local time ("Mar 15, 2024"); "" without a date
    // "1.5 MB"; empty for a size that is none: absent, not above 0, or beyond any build's (a
    // terabyte and more), so no row shows "0 MB" or a figure of hundreds of digits.
    std::string sizeInMB() const;
    std::string notesOrEmptyString() const { return notes.value_or(""); }

    OptString name;
    OptString version;
    OptString shortVersion;
    OptString minOSVersion;
    OptString notes;
    std::optional<double> date;  // seconds since 1970
    std::optional<double> size;  // bytes
    std::optional<bool> mandatory;
    std::optional<std::int64_t> versionID;
    std::optional<UUIDs> uuids;
    // The build's page on the service, from which a person downloads and installs it (a build
    // cannot install itself here): opened in the browser by the update alert's "Install" and the
    // update screen's button.
    OptString downloadPage;
    // `notes` hold only the start of what the feed gave (see rvz_keepReleaseNotesBounded): the
    // update screen then offers the download page for the rest.
    bool notesShortened = false;
};

using RVZAppVersionList = std::vector<RVZAppVersionMetaInfo>;

// The list as the cache keeps it: a binary property list of the records' archives.
std::string rvz_archiveAppVersions(const RVZAppVersionList& list);
// Nothing when the bytes are not such an archive.
std::optional<RVZAppVersionList> rvz_unarchiveAppVersions(const std::string& bytes);

}  // namespace sdk
