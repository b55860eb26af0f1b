// The version record: typed parsing of a feed entry, validity, UUID matching, equality, the
// archive and the display strings.
#include <gtest/gtest.h>

#include "platform/foundation/json.h"
#include "sdk/update/app_version_meta_info.h"
#include "tests/update/update_test_support.h"

namespace {

using sdk::RVZAppVersionMetaInfo;

RVZAppVersionMetaInfo parse(const std::string& json) {
    auto v = platform::jsonParse(json);
    EXPECT_TRUE(v.has_value()) << json;
    return RVZAppVersionMetaInfo::appVersionMetaInfoFromDict(v.value_or(platform::Value()));
}

const char* kFull = R"({"title":"Dudir","version":"210","shortversion":"2.1","minimum_os_version":"8.0",
  "notes":"<p>New</p>","timestamp":1710497430,"appsize":1572864,"mandatory":false,"id":42,
  "uuids":{"arm64":"0123456789abcdef0123456789abcdef"}})";

class VersionRecordTest : public updatetest::UpdateTest {};

TEST_F(VersionRecordTest, ParsesEveryFieldFromItsKey) {
    RVZAppVersionMetaInfo r = parse(kFull);
    EXPECT_EQ(r.name, "Dudir");
    EXPECT_EQ(r.version, "210");
    EXPECT_EQ(r.shortVersion, "2.1");
    EXPECT_EQ(r.minOSVersion, "8.0");
    EXPECT_EQ(r.notes, "<p>New</p>");
    EXPECT_EQ(r.date, 1710497430.0);
    EXPECT_EQ(r.size, 1572864.0);
    EXPECT_EQ(r.mandatory, false);
    EXPECT_EQ(r.versionID, 42);
    ASSERT_TRUE(r.uuids);
    EXPECT_EQ(r.uuids->at("arm64"), "0123456789abcdef0123456789abcdef");
    EXPECT_TRUE(r.isValid());
}

// A mistyped value counts as absent instead of reaching later text or number operations; numbers
// may come as numeric texts, the mandatory flag as a boolean, a number or "true"/"1".
TEST_F(VersionRecordTest, MistypedFieldsCountAsAbsent) {
    RVZAppVersionMetaInfo r =
        parse(R"({"title":7,"version":["210"],"shortversion":{},"minimum_os_version":null,
      "notes":false,"timestamp":"1710497430","appsize":"2048","mandatory":"true","id":"43",
      "uuids":{"arm64":5,"x86_64":"aa"}})");
    EXPECT_FALSE(r.name);
    EXPECT_FALSE(r.version);
    EXPECT_FALSE(r.shortVersion);
    EXPECT_FALSE(r.minOSVersion);
    EXPECT_FALSE(r.notes);
    EXPECT_EQ(r.date, 1710497430.0);
    EXPECT_EQ(r.size, 2048.0);
    EXPECT_EQ(r.mandatory, true);
    EXPECT_EQ(r.versionID, 43);
    ASSERT_TRUE(r.uuids);
    EXPECT_EQ(r.uuids->size(), 1u);
    EXPECT_FALSE(r.isValid());

    RVZAppVersionMetaInfo odd =
        parse(R"({"timestamp":"soon","appsize":"1e999","mandatory":"maybe","id":4.5,"uuids":"x"})");
    EXPECT_FALSE(odd.date);
    EXPECT_FALSE(odd.size);
    EXPECT_FALSE(odd.mandatory);
    EXPECT_FALSE(odd.versionID);
    EXPECT_FALSE(odd.uuids);

    for (const char* notAMap : {"[1,2]", "\"text\"", "3", "null"}) {
        RVZAppVersionMetaInfo e = parse(notAMap);
        EXPECT_FALSE(e.name || e.version || e.date || e.versionID || e.uuids) << notAMap;
    }
}

// A NUL in a feed text would cut what is shown at it ("Du\u0000dir" shown as "Du"): such a text is
// refused like a mistyped one, so a title holding one makes the entry invalid.
TEST_F(VersionRecordTest, TextsHoldingANulAreRefused) {
    RVZAppVersionMetaInfo r = parse(R"({"title":"Du\u0000dir","version":"2\u00001","shortversion":"2.1\u0000",
      "notes":"<p>a</p>\u0000<script>","minimum_os_version":"\u00008.0","timestamp":5,
      "uuids":{"arm64":"ab\u0000cd","x86_64":"ef"},"download_url":"https://x.example/\u0000a"})");
    EXPECT_FALSE(r.name);
    EXPECT_FALSE(r.version);
    EXPECT_FALSE(r.shortVersion);
    EXPECT_FALSE(r.notes);
    EXPECT_FALSE(r.minOSVersion);
    EXPECT_FALSE(r.downloadPage);
    ASSERT_TRUE(r.uuids);
    EXPECT_EQ(*r.uuids, (RVZAppVersionMetaInfo::UUIDs{{"x86_64", "ef"}}));
    EXPECT_FALSE(r.isValid());
    EXPECT_EQ(parse(R"({"title":"Dudir","version":"1","timestamp":5})").name, "Dudir");
}

// The download page is opened in the browser: only an absolute web address is taken from the feed,
// and it is kept in the archive.
TEST_F(VersionRecordTest, DownloadPageIsAWebAddressOnly) {
    struct Case {
        const char* value;
        std::optional<std::string> page;
    } cases[] = {
        {R"v("https://updates.dudir.org/apps/dudir/app_versions/42")v", "https://updates.dudir.org/apps/dudir/app_versions/42"},
        {R"v("http://127.0.0.1:8080/v/42")v", "http://127.0.0.1:8080/v/42"},
        {R"v("file:///etc/passwd")v", std::nullopt},
        {R"v("javascript:alert(1)")v", std::nullopt},
        {R"v("itms-services://?action=download-manifest")v", std::nullopt},
        {R"v("/apps/dudir")v", std::nullopt},
        {R"v(42)v", std::nullopt},
        {R"v(null)v", std::nullopt},
    };
    for (const Case& c : cases) {
        RVZAppVersionMetaInfo r = parse(R"({"title":"A","version":"1","timestamp":5,"download_url":)" +
                                        std::string(c.value) + "}");
        EXPECT_EQ(r.downloadPage, c.page) << c.value;
        auto back = sdk::rvz_unarchiveAppVersions(sdk::rvz_archiveAppVersions({r}));
        ASSERT_TRUE(back && back->size() == 1u);
        EXPECT_EQ((*back)[0].downloadPage, c.page) << c.value;
        EXPECT_EQ((*back)[0], r);
    }
}

TEST_F(VersionRecordTest, ValidityNeedsTitleVersionAndDate) {
    struct Case {
        const char* json;
        bool valid;
    } cases[] = {
        {R"({"title":"A","version":"1","timestamp":5})", true},
        {R"({"title":"A","version":"1","timestamp":0})", false},
        {R"({"title":"A","version":"1"})", false},
        {R"({"title":"","version":"1","timestamp":5})", false},
        {R"({"title":"A","version":"","timestamp":5})", false},
        {R"({"version":"1","timestamp":5})", false},
    };
    for (const Case& c : cases) EXPECT_EQ(parse(c.json).isValid(), c.valid) << c.json;
}

TEST_F(VersionRecordTest, UUIDMatchesValuesExactlyNeverKeys) {
    RVZAppVersionMetaInfo r = parse(kFull);
    EXPECT_TRUE(r.hasUUID(std::string("0123456789abcdef0123456789abcdef")));
    EXPECT_FALSE(r.hasUUID(std::string("0123456789ABCDEF0123456789ABCDEF")));
    EXPECT_FALSE(r.hasUUID(std::string("arm64")));
    EXPECT_FALSE(r.hasUUID(std::nullopt));
    EXPECT_FALSE(RVZAppVersionMetaInfo().hasUUID(std::string("x")));
}

// versionID is not compared; a field absent on both sides is equal, so a list holding records
// without notes still equals its freshly parsed copy.
TEST_F(VersionRecordTest, EqualityIgnoresVersionIDAndTreatsBothAbsentAsEqual) {
    RVZAppVersionMetaInfo a = parse(kFull), b = parse(kFull);
    b.versionID = 99;
    EXPECT_EQ(a, b);
    a.notes.reset();
    b.notes.reset();
    EXPECT_EQ(a, b);
    b.notes = "x";
    EXPECT_NE(a, b);
    RVZAppVersionMetaInfo c = parse(kFull);
    c.mandatory = true;
    EXPECT_NE(parse(kFull), c);
    c = parse(kFull);
    c.uuids->at("arm64") = "ff";
    EXPECT_NE(parse(kFull), c);
}

TEST_F(VersionRecordTest, ArchiveKeepsEveryFieldAndAbsentOnes) {
    RVZAppVersionMetaInfo full = parse(kFull);
    full.notesShortened = true;  // only the start of the notes is kept
    RVZAppVersionMetaInfo sparse = parse(R"({"title":"B","version":"3","timestamp":9})");
    std::string bytes = sdk::rvz_archiveAppVersions({full, sparse});
    auto back = sdk::rvz_unarchiveAppVersions(bytes);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 2u);
    EXPECT_EQ((*back)[0], full);
    EXPECT_TRUE((*back)[0].notesShortened);
    EXPECT_FALSE((*back)[1].notesShortened);
    EXPECT_EQ((*back)[0].versionID, 42);
    EXPECT_EQ((*back)[1], sparse);
    EXPECT_FALSE((*back)[1].notes);
    EXPECT_FALSE((*back)[1].versionID);
    EXPECT_FALSE(sdk::rvz_unarchiveAppVersions("not a property list"));
}

TEST_F(VersionRecordTest, DisplayStrings) {
    RVZAppVersionMetaInfo r = parse(kFull);
    r.shortVersion = "1.2";
    r.version = "45";
    EXPECT_EQ(r.versionString(), "Version 1.2 (45)");
    EXPECT_EQ(r.nameAndVersionString(), "Dudir Version 1.2 (45)");
    r.shortVersion = "";
    EXPECT_EQ(r.versionString(), "Version 45");
    r.shortVersion.reset();
    EXPECT_EQ(r.versionString(), "Version 45");

    struct Size {
        std::optional<double> bytes;
        const char* text;
    } sizes[] = {
        {1572864.0, "1.5 MB"},
        {1099510579200.0, "1048575.0 MB"},  // a megabyte under a terabyte
        // No size at all: nothing is shown, not "0 MB" nor a figure of hundreds of digits.
        {1099511627776.0, ""},
        {1e308, ""},
        {0.0, ""},
        {-5.0, ""},
        {std::nullopt, ""},
    };
    for (const Size& s : sizes) {
        r.size = s.bytes;
        EXPECT_EQ(r.sizeInMB(), s.text);
    }
    EXPECT_EQ(r.notesOrEmptyString(), "<p>New</p>");
    r.notes.reset();
    EXPECT_EQ(r.notesOrEmptyString(), "");

    setenv("TZ", "UTC", 1);
    tzset();
    r.date = 1710497430.0;  // 2024-03-15 10:10:30 UTC
    EXPECT_EQ(r.dateString(), "Mar 15, 2024");
}

}  // namespace
