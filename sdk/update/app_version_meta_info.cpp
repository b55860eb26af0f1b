/*
 * Turns one entry of the version feed, or one archived map, into a record whose fields are present
 * only when their values passed a type check, and turns records back into archives and display
 * texts. Feed and archive use different keys but go through the same small converters, which
 * answer a wrong type with nothing instead of failing. Callers have to ask isValid, since parsing
 * gives a record even for useless input. The two list functions at the end wrap encode and decode
 * in a binary property list.
 */
#include "sdk/update/app_version_meta_info.h"

#include <cmath>
#include <ctime>

#include "platform/foundation/decimal.h"
#include "platform/foundation/plist.h"
#include "sdk/core/logger.h"
#include "sdk/update/update_services.h"

namespace sdk {

OptString rvz_textWithoutNul(const platform::Value& v) {
    if (v.isText() && v.text().find('\0') == std::string::npos) return v.text();
    return std::nullopt;
}

namespace {

// A number (not a boolean) or a text that is a plain decimal number.
std::optional<double> numberOf(const platform::Value& v) {
    if (v.isInteger() || v.isReal()) {
        double d = v.asDouble();
        // NaN and infinity count as absent, so later comparisons and formatting work with finite
        // numbers.
        if (std::isfinite(d)) return d;
        return std::nullopt;
    }
    if (v.isText()) {
        if (auto d = platform::parseStrictDecimal(v.text()); d && std::isfinite(*d)) return *d;
    }
    return std::nullopt;
}

// A true integer passes unchanged, keeping all 64 bits. Other numbers and texts go through a
// double, so they must be whole and no larger than 9.0e15, which lies below 2^53, where a double
// still holds every integer exactly. The text "12" gives 12, while "12.5" gives nothing.
std::optional<std::int64_t> integerOf(const platform::Value& v) {
    if (v.isInteger()) return v.asInteger();
    auto d = numberOf(v);
    if (!d || std::floor(*d) != *d || std::fabs(*d) > 9.0e15) return std::nullopt;
    return static_cast<std::int64_t>(*d);
}

// Numbers and texts differ: the number 2 is true because it is not 0, but the text "2" is neither
// of the accepted spellings and gives nothing.
std::optional<bool> flagOf(const platform::Value& v) {
    if (v.isBool() || v.isInteger() || v.isReal()) return v.asDouble() != 0;
    if (v.isText()) {
        const std::string& t = v.text();
        if (t == "true" || t == "1") return true;
        if (t == "false" || t == "0") return false;
    }
    return std::nullopt;
}

// A map without usable texts gives an empty but present set, which compares unequal to an absent
// one.
std::optional<RVZAppVersionMetaInfo::UUIDs> uuidsOf(const platform::Value& v) {
    if (!v.isMap()) return std::nullopt;
    RVZAppVersionMetaInfo::UUIDs out;
    for (const auto& [arch, uuid] : v.map())
        if (auto text = rvz_textWithoutNul(uuid)) out[arch] = *text;
    return out;
}

// Only a web page: the address comes from the network and is opened in the browser.
OptString webPageOf(const platform::Value& v) {
    if (auto text = rvz_textWithoutNul(v); text && rvz_isWebURL(*text)) return text;
    return std::nullopt;
}

// encode writes a date value, but a plain number of seconds is accepted as well.
std::optional<double> dateOf(const platform::Value& v) {
    if (v.isDate()) return v.asDate().secondsSince1970;
    return numberOf(v);
}

}  // namespace

RVZAppVersionMetaInfo RVZAppVersionMetaInfo::appVersionMetaInfoFromDict(const platform::Value& dict) {
    RVZAppVersionMetaInfo r;
    if (!dict.isMap()) return r;
    r.name = rvz_textWithoutNul(dict["title"]);
    r.version = rvz_textWithoutNul(dict["version"]);
    r.shortVersion = rvz_textWithoutNul(dict["shortversion"]);
    r.minOSVersion = rvz_textWithoutNul(dict["minimum_os_version"]);
    r.notes = rvz_textWithoutNul(dict["notes"]);
    // An absent, mistyped or non-finite timestamp becomes 0, which clears the date, and without a
    // date isValid is false.
    r.setDateWithTimestamp(numberOf(dict["timestamp"]).value_or(0));
    r.size = numberOf(dict["appsize"]);
    r.mandatory = flagOf(dict["mandatory"]);
    r.versionID = integerOf(dict["id"]);
    r.uuids = uuidsOf(dict["uuids"]);
    r.downloadPage = webPageOf(dict["download_url"]);
    return r;
}

void RVZAppVersionMetaInfo::setDateWithTimestamp(double secondsSince1970) {
    if (secondsSince1970 == 0)
        date.reset();
    else
        date = secondsSince1970;
}

bool RVZAppVersionMetaInfo::isValid() const {
    return name && !name->empty() && version && !version->empty() && date.has_value();
}

bool RVZAppVersionMetaInfo::hasUUID(const OptString& uuid) const {
    if (!uuid || !uuids) return false;
    for (const auto& [arch, value] : *uuids)
        if (value == *uuid) return true;
    return false;
}

bool RVZAppVersionMetaInfo::isEqualToAppVersionMetaInfo(const RVZAppVersionMetaInfo& o) const {
    if (this == &o) return true;
    return name == o.name && version == o.version && shortVersion == o.shortVersion &&
           minOSVersion == o.minOSVersion && notes == o.notes && date == o.date && size == o.size &&
           mandatory == o.mandatory && uuids == o.uuids && downloadPage == o.downloadPage &&
           notesShortened == o.notesShortened;
}

// The archive keys are not the feed's: "title" is stored as "name" and "download_url" as
// "downloadPage". An archive must therefore be read with decode and not with
// appVersionMetaInfoFromDict, and a key changed here has to change there too.
platform::Value RVZAppVersionMetaInfo::encode() const {
    platform::ValueMap m;
    auto put = [&m](const char* key, const OptString& v) {
        if (v) m[key] = platform::Value(*v);
    };
    put("name", name);
    put("version", version);
    put("shortVersion", shortVersion);
    put("minOSVersion", minOSVersion);
    put("notes", notes);
    if (date) m["date"] = platform::Value::date(*date);
    if (size) m["size"] = platform::Value(*size);
    // A present false is written as well, so "not mandatory" and "not stated" stay distinct after
    // decoding.
    if (mandatory) m["mandatory"] = platform::Value(*mandatory);
    if (versionID) m["versionID"] = platform::Value(*versionID);
    if (uuids) {
        platform::ValueMap u;
        for (const auto& [arch, value] : *uuids) u[arch] = platform::Value(value);
        m["uuids"] = platform::Value(std::move(u));
    }
    put("downloadPage", downloadPage);
    // Stored only when true; decode takes a missing entry as false.
    if (notesShortened) m["notesShortened"] = platform::Value(true);
    return platform::Value(std::move(m));
}

// Archived values pass the same checks as feed values, so a download page that is no web address
// is dropped here too.
RVZAppVersionMetaInfo RVZAppVersionMetaInfo::decode(const platform::Value& a) {
    RVZAppVersionMetaInfo r;
    if (!a.isMap()) return r;
    r.name = rvz_textWithoutNul(a["name"]);
    r.version = rvz_textWithoutNul(a["version"]);
    r.shortVersion = rvz_textWithoutNul(a["shortVersion"]);
    r.minOSVersion = rvz_textWithoutNul(a["minOSVersion"]);
    r.notes = rvz_textWithoutNul(a["notes"]);
    r.date = dateOf(a["date"]);
    r.size = numberOf(a["size"]);
    r.mandatory = flagOf(a["mandatory"]);
    r.versionID = integerOf(a["versionID"]);
    r.uuids = uuidsOf(a["uuids"]);
    r.downloadPage = webPageOf(a["downloadPage"]);
    r.notesShortened = flagOf(a["notesShortened"]).value_or(false);
    return r;
}

std::string RVZAppVersionMetaInfo::versionString() const {
    std::string shortPart = shortVersion.value_or("");
    std::string build = version.value_or("");
    // The space before the parenthesis belongs to this part, so a build number standing alone
    // follows the label after a single space.
    std::string buildPart = shortPart.empty() ? build : " (" + build + ")";
    return rvzFormat("%s %s%s", rvz_localizedSDKString(std::string("UpdateVersion")).c_str(),
                     shortPart.c_str(), buildPart.c_str());
}

std::string RVZAppVersionMetaInfo::nameAndVersionString() const {
    return rvzFormat("%s %s", name.value_or("").c_str(), versionString().c_str());
}

std::string RVZAppVersionMetaInfo::dateString() const {
    if (!date) return "";
    // Rounding down keeps fractions before 1970 in the right second: -0.5 becomes -1, where a
    // plain cast would give 0.
    std::time_t t = static_cast<std::time_t>(std::floor(*date));
    std::tm tm{};
    // localtime_r fills the local struct instead of a shared buffer, and gives null when the year
    // cannot be represented.
    if (!localtime_r(&t, &tm)) return "";
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // tm_mon counts from 0 and tm_year from 1900: month 2, day 15 and year 124 give "Mar 15,
    // 2024". The month names are English in every locale.
    return rvzFormat("%s %d, %d", kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_year + 1900);
}

std::string RVZAppVersionMetaInfo::sizeInMB() const {
    // No build is a terabyte: a larger figure is no size, as is one of 0 or less.
    constexpr double kLargest = 1024.0 * 1024.0 * 1024.0 * 1024.0;
    // Written as a negated comparison so that NaN is refused too. A size of 1572864 passes and is
    // divided by 1048576, giving "1.5 MB".
    if (!size || !(*size > 0) || *size >= kLargest) return "";
    return rvzFormat("%.1f MB", *size / (1024.0 * 1024.0));
}

// Keeps the order of the list; a failed conversion gives an empty string.
std::string rvz_archiveAppVersions(const RVZAppVersionList& list) {
    platform::ValueArray items;
    for (const auto& r : list) items.push_back(r.encode());
    return platform::plistToBytes(platform::Value(std::move(items)), platform::PlistFormat::Binary)
        .value_or("");
}

// Only the outer array decides between a list and nothing. An item that is no map still takes its
// place as an empty record, for which isValid is false.
std::optional<RVZAppVersionList> rvz_unarchiveAppVersions(const std::string& bytes) {
    auto v = platform::plistFromBytes(bytes);
    if (!v || !v->isArray()) return std::nullopt;
    RVZAppVersionList out;
    for (const auto& item : v->array()) out.push_back(RVZAppVersionMetaInfo::decode(item));
    return out;
}

}  // namespace sdk
