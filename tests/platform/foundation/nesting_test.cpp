// The JSON and property-list readers against documents nested too deeply, referring to themselves
// or expanding without end: each is refused as malformed, never a crash.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/foundation/json.h"
#include "platform/foundation/plist.h"

using namespace platform;

namespace {

// `levels` arrays, each holding the next; the innermost is empty (or holds `inner`).
std::string jsonArrays(int levels, const std::string& inner = "") {
    return std::string(levels, '[') + inner + std::string(levels, ']');
}
std::string jsonObjects(int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += "{\"a\":";
    s += "1";
    return s + std::string(levels, '}');
}
Value nestedArrays(int levels) {
    Value v{ValueArray{}};
    for (int i = 1; i < levels; ++i) v = Value(ValueArray{v});
    return v;
}

std::string xmlPlist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">" +
           body + "</plist>\n";
}
std::string repeat(const std::string& piece, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += piece;
    return s;
}
std::string xmlArrays(int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += "<array>";
    for (int i = 0; i < levels; ++i) s += "</array>";
    return xmlPlist(s);
}
std::string xmlDicts(int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += "<dict><key>k</key>";
    s += "<true/>";
    for (int i = 0; i < levels; ++i) s += "</dict>";
    return xmlPlist(s);
}

// A binary property list made by hand: objects given as their bytes, each reference `refSize`
// bytes wide, offsets 4 bytes wide, object 0 at the top.
struct BinaryPlist {
    std::vector<std::string> objects;
    std::size_t refSize = 4;

    static std::string be(std::uint64_t v, std::size_t width) {
        std::string s(width, '\0');
        for (std::size_t k = 0; k < width; ++k) s[width - 1 - k] = static_cast<char>(v >> (8 * k) & 0xff);
        return s;
    }
    std::string ref(std::uint64_t object) const { return be(object, refSize); }
    // An array (marker 0xA) of the given objects.
    std::string array(const std::vector<std::uint64_t>& items) const {
        std::string s;
        if (items.size() < 15)
            s += static_cast<char>(0xA0 | items.size());
        else
            s += std::string("\xAF\x12", 2) + be(items.size(), 4);
        for (auto i : items) s += ref(i);
        return s;
    }
    std::string bytes() const {
        std::string out = "bplist00";
        std::vector<std::uint64_t> offsets;
        for (const auto& o : objects) {
            offsets.push_back(out.size());
            out += o;
        }
        std::uint64_t table = out.size();
        for (auto at : offsets) out += be(at, 4);
        out += std::string(6, '\0');
        out += static_cast<char>(4);
        out += static_cast<char>(refSize);
        out += be(objects.size(), 8) + be(0, 8) + be(table, 8);
        return out;
    }
};

std::string binaryArrays(int levels) {
    BinaryPlist p;
    for (int i = 0; i + 1 < levels; ++i) p.objects.push_back(p.array({static_cast<std::uint64_t>(i + 1)}));
    p.objects.push_back(p.array({}));
    return p.bytes();
}

}  // namespace

TEST(NestingTest, JsonIsReadTo512LevelsAndRefusedBeyond) {
    struct Case {
        const char* what;
        std::string text;
        bool accepted;
    } cases[] = {
        {"512 arrays", jsonArrays(512), true},
        {"512 objects", jsonObjects(512), true},
        {"513 arrays", jsonArrays(513), false},
        {"513 objects", jsonObjects(513), false},
        {"50 000 arrays", jsonArrays(50000), false},
        {"50 000 objects", jsonObjects(50000), false},
        {"50 000 open brackets, never closed", std::string(50000, '['), false},
        // Brackets inside strings are text, escaped quotes included.
        {"brackets in a string", jsonArrays(3, "\"" + std::string(50000, '[') + "\\\"{{\""), true},
        {"an escaped backslash ends before the quote", jsonArrays(2, "\"\\\\\",\"[[[\""), true},
    };
    for (const auto& c : cases) {
        Error e;
        auto v = jsonParse(c.text, &e);
        EXPECT_EQ(v.has_value(), c.accepted) << c.what;
        if (!c.accepted) {
            EXPECT_EQ(e.domain, "JSON") << c.what;
            EXPECT_EQ(e.code, 3840) << c.what;
        }
    }
    auto deepest = jsonParse(jsonArrays(512));
    ASSERT_TRUE(deepest);
    EXPECT_EQ(*deepest, nestedArrays(512));
    EXPECT_EQ(*jsonParse(jsonWrite(*deepest)), *deepest);
}

TEST(NestingTest, PropertyListsAreReadTo512LevelsAndRefusedBeyond) {
    struct Case {
        const char* what;
        std::string bytes;
        bool accepted;
    } cases[] = {
        {"xml: 512 arrays", xmlArrays(512), true},
        {"xml: 512 dictionaries", xmlDicts(512), true},
        {"xml: 513 arrays", xmlArrays(513), false},
        {"xml: 513 dictionaries", xmlDicts(513), false},
        {"xml: 50 000 arrays", xmlArrays(50000), false},
        {"xml: 50 000 dictionaries", xmlDicts(50000), false},
        {"xml: 50 000 arrays never closed", xmlPlist(repeat("<array>", 50000)), false},
        // Text in CDATA is text; a comment or processing instruction holding container tags is
        // refused, whoever's reading of where it ends is right.
        {"xml: arrays in CDATA", xmlPlist("<string><![CDATA[" + repeat("<array>", 600) + "]]></string>"), true},
        {"xml: a comment", xmlPlist("<!-- a note --><array/>"), true},
        {"xml: arrays in a comment", xmlPlist("<!--" + repeat("<array>", 600) + "--><array/>"), false},
        {"xml: arrays in an instruction", xmlPlist("<?x " + repeat("<array>", 600) + "?><array/>"), false},
        {"binary: 512 arrays", binaryArrays(512), true},
        {"binary: 513 arrays", binaryArrays(513), false},
        {"binary: 50 000 arrays", binaryArrays(50000), false},
    };
    for (const auto& c : cases) {
        Error e;
        auto start = std::chrono::steady_clock::now();
        auto v = plistFromBytes(c.bytes, &e);
        EXPECT_EQ(v.has_value(), c.accepted) << c.what << ": " << e.text;
        if (!c.accepted) {
            EXPECT_EQ(e.domain, "Plist") << c.what;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.what;
    }
    EXPECT_EQ(*plistFromBytes(xmlArrays(512)), nestedArrays(512));
    EXPECT_EQ(*plistFromBytes(binaryArrays(512)), nestedArrays(512));
}

TEST(NestingTest, BinaryPropertyListsThatLoopOrExpandWithoutEndAreRefused) {
    BinaryPlist self;  // an array holding itself
    self.objects = {self.array({0})};
    BinaryPlist loop;  // two arrays holding each other
    loop.objects = {loop.array({1}), loop.array({0})};
    BinaryPlist bomb;  // 40 arrays each holding the next twice: 2^40 arrays once expanded
    for (int i = 0; i < 39; ++i)
        bomb.objects.push_back(bomb.array({static_cast<std::uint64_t>(i + 1), static_cast<std::uint64_t>(i + 1)}));
    bomb.objects.push_back(bomb.array({}));
    BinaryPlist dangling;  // a reference past the last object
    dangling.objects = {dangling.array({5})};
    BinaryPlist longCount;  // a count far beyond the bytes that follow
    longCount.objects = {std::string("\xAF\x13", 2) + BinaryPlist::be(UINT64_MAX / 2, 8)};
    std::string badTrailer = binaryArrays(3);
    badTrailer[badTrailer.size() - 26] = 9;  // offsets 9 bytes wide

    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"an array holding itself", self.bytes()},
        {"two arrays holding each other", loop.bytes()},
        {"shared arrays expanding to 2^40", bomb.bytes()},
        {"a reference to no object", dangling.bytes()},
        {"a count beyond the document", longCount.bytes()},
        {"offsets 9 bytes wide", badTrailer},
        {"the header alone", "bplist00"},
    };
    for (const auto& c : cases) {
        Error e;
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(plistFromBytes(c.bytes, &e)) << c.what;
        EXPECT_EQ(e.domain, "Plist") << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.what;
    }

    // A shared leaf or array used a few times is fine: libplist's own writer shares equal values.
    BinaryPlist shared;
    shared.objects = {shared.array({1, 1, 2, 2}), shared.array({2}), std::string("\x51x", 2)};
    auto v = plistFromBytes(shared.bytes());
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, Value(ValueArray{ValueArray{"x"}, ValueArray{"x"}, "x", "x"}));
}

TEST(NestingTest, WhatLibplistWritesReadsBackInBothFormats) {
    ValueMap wide;
    for (int i = 0; i < 300; ++i) wide["k" + std::to_string(i)] = Value(i % 3 ? Value("same") : Value(i));
    Value doc(ValueMap{{"wide", wide},
                       {"deep", nestedArrays(500)},
                       {"blob", Value::blob("\0\1\2", 3)},
                       {"date", Value::date(1.5e9)},
                       {"real", 2.5},
                       {"flag", true},
                       {"list", ValueArray(40, Value(ValueMap{{"a", 1}}))}});
    for (auto format : {PlistFormat::Xml, PlistFormat::Binary}) {
        auto bytes = plistToBytes(doc, format);
        ASSERT_TRUE(bytes);
        Error e;
        auto back = plistFromBytes(*bytes, &e);
        ASSERT_TRUE(back) << e.text;
        EXPECT_EQ(*back, doc);
    }
}

TEST(NestingTest, TextsThatAreNotUtf8AreWrittenSoThatTheyReadBack) {
    // libplist wrote such a text into a binary list it could not read again (found by fuzzing):
    // user defaults holding one would be lost at the next start.
    Value doc(ValueMap{{"a\x9a\x93", "x\xffy"}, {"ok", "\xc3\xa9\xe2\x98\x83"}, {"cut", "\xe2\x98"}});
    Value expected(ValueMap{{"a\xef\xbf\xbd\xef\xbf\xbd", "x\xef\xbf\xbdy"},
                            {"ok", "\xc3\xa9\xe2\x98\x83"},
                            {"cut", "\xef\xbf\xbd\xef\xbf\xbd"}});
    for (auto format : {PlistFormat::Xml, PlistFormat::Binary}) {
        auto bytes = plistToBytes(doc, format);
        ASSERT_TRUE(bytes);
        Error e;
        auto back = plistFromBytes(*bytes, &e);
        ASSERT_TRUE(back) << e.text;
        EXPECT_EQ(*back, expected);
    }
}

TEST(NestingTest, TextsWithANulCharacterAreRefusedNotAborted) {
    // libplist asserts that a text it hands out holds no NUL character: such a document aborted
    // the process (found by fuzzing).
    BinaryPlist ascii;
    ascii.objects = {ascii.array({1}), std::string("\x53" "a\0b", 4)};
    BinaryPlist utf16;
    utf16.objects = {utf16.array({1}), std::string("\x62\x00\x41\x00\x00", 5)};
    BinaryPlist key;  // a dictionary whose key holds one
    key.objects = {std::string("\xD1\x00\x00\x00\x01\x00\x00\x00\x02", 9), std::string("\x52\0k", 3), "\x09"};
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"xml: &#0;", xmlPlist("<string>a&#0;b</string>")},
        {"xml: &#x000;", xmlPlist("<array><string>&#x000;</string></array>")},
        {"xml: a raw NUL in a key", xmlPlist(std::string("<dict><key>a\0b</key><true/></dict>", 35))},
        {"binary: an ASCII text", ascii.bytes()},
        {"binary: a UTF-16 text", utf16.bytes()},
        {"binary: a key", key.bytes()},
    };
    for (const auto& c : cases) {
        Error e;
        EXPECT_FALSE(plistFromBytes(c.bytes, &e)) << c.what;
        EXPECT_EQ(e.domain, "Plist") << c.what;
    }
    // Character references to anything else are text as before.
    EXPECT_EQ(*plistFromBytes(xmlPlist("<string>&#65;&#x42;&#10;</string>")), Value("AB\n"));
}

TEST(NestingTest, DatesBeyondWhatLibplistHoldsAreWrittenAsTheNearestItCan) {
    // A date past 2069 or before 1933 was cast to 32 bits (undefined; found by fuzzing) and read
    // back on the other side of the range.
    const double reference = 978307200.0;
    struct Case {
        double date;
        double written;
    } cases[] = {
        {1e12, reference + INT32_MAX},
        {-1e12, reference + INT32_MIN},
        {reference + 0.25, reference + 0.25},
        {reference - 0.9999999, reference - 1.0},
    };
    for (const auto& c : cases) {
        for (auto format : {PlistFormat::Xml, PlistFormat::Binary}) {
            auto bytes = plistToBytes(Value(ValueArray{Value::date(c.date)}), format);
            ASSERT_TRUE(bytes);
            auto back = plistFromBytes(*bytes);
            ASSERT_TRUE(back && back->at(0).isDate()) << c.date;
            EXPECT_NEAR(back->at(0).asDate().secondsSince1970, c.written, 1.0) << c.date;
        }
    }
}

TEST(NestingTest, DatesBeforeTheReferenceDateKeepTheirFraction) {
    // libplist hands back a date before 2001 as seconds cut toward zero and microseconds without
    // their sign: read as a sum, 1945-04-09 00:00:00.678 came back as 00:00:01.322 (found by
    // fuzzing: every round trip moved it).
    const double reference = 978307200.0;
    for (double date : {reference - 1728034.322267, reference - 1.5, reference + 1.5, reference + 86400.75}) {
        Value v(ValueArray{Value::date(date)});
        for (int pass = 0; pass < 3; ++pass) {
            auto bytes = plistToBytes(v, PlistFormat::Binary);
            ASSERT_TRUE(bytes);
            auto back = plistFromBytes(*bytes);
            ASSERT_TRUE(back && back->at(0).isDate()) << date;
            EXPECT_NEAR(back->at(0).asDate().secondsSince1970, date, 1e-5) << date << " pass " << pass;
            v = *back;
        }
    }
}
