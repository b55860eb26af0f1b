/*
 * These tests fix the exact results of the decimal parser, the Value type, JSON, log capture and
 * the fatal-error path. Text becomes a number by strict rules that ignore the process locale,
 * while Value conversions are lenient and answer 0, false or an empty string when nothing fits.
 * The JSON test builds on Value equality to compare a document with its reparsed copy. State
 * shared by the whole process, such as the locale and the log sink, is put back before a test
 * ends.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>

#include "platform/foundation/decimal.h"
#include "platform/foundation/fatal.h"
#include "platform/foundation/json.h"
#include "platform/foundation/log.h"
#include "platform/foundation/value.h"
#include "tests/support/cannot_run.h"

using namespace platform;

TEST(StrictDecimal, AcceptsPlainDecimalsOnly) {
    // An empty expectation means the text must be refused whole: 12abc does not yield 12, and
    // 1e999 is refused because it overflows a double. Blanks around a number are accepted, but not
    // inside it, as in "4 40".
    struct Case {
        const char* text;
        std::optional<double> expected;
    } cases[] = {
        {"440", 440.0},       {" 415.3047 ", 415.3047}, {"-3.5", -3.5},  {"+2", 2.0},   {".5", 0.5},
        {"5.", 5.0},          {"1e2", 100.0},           {"1.5E-1", 0.15}, {"0", 0.0},    {"-0.0", -0.0},
        {"", std::nullopt},   {"  ", std::nullopt},     {"nan", std::nullopt}, {"inf", std::nullopt},
        {"-infinity", std::nullopt}, {"0x10", std::nullopt}, {"1,5", std::nullopt}, {"1.2.3", std::nullopt},
        {"12abc", std::nullopt}, {"e5", std::nullopt},  {"1e", std::nullopt}, {"--1", std::nullopt},
        {".", std::nullopt},  {"1e999", std::nullopt},  {"4 40", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parseStrictDecimal(c.text);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << "'" << c.text << "'";
        if (got) {
            EXPECT_DOUBLE_EQ(*got, *c.expected) << c.text;
        }
    }
}

TEST(StrictDecimal, IgnoresTheLocale) {
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    // Copied because a later setlocale call may overwrite the string that the returned pointer
    // refers to.
    std::string saved = old ? old : "C";
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8"))
        DUDIR_MISSING() << "no comma locale installed (locales-all)";
    EXPECT_EQ(parseStrictDecimal("440.5"), 440.5);
    EXPECT_EQ(parseStrictDecimal("440,5"), std::nullopt);
    EXPECT_EQ(formatDecimal(440.5), "440.5");
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(ValueTest, ConversionsFollowTheNumberAndStringRules) {
    EXPECT_EQ(Value("42").asInteger(), 42);
    // This is 2^53 + 1, which a double cannot hold; going through one would give 9007199254740992.
    EXPECT_EQ(Value("9007199254740993").asInteger(), 9007199254740993LL);  // whole digits kept
    EXPECT_EQ(Value("4.9").asInteger(), 4);
    EXPECT_EQ(Value("abc").asInteger(), 0);
    EXPECT_DOUBLE_EQ(Value("440.25").asDouble(), 440.25);
    EXPECT_EQ(Value(3.75).asInteger(), 3);
    EXPECT_EQ(Value(12).asString(), "12");
    EXPECT_EQ(Value(0.1).asString(), "0.1");
    EXPECT_EQ(Value(1700000000.0).asString(), "1700000000");
    EXPECT_EQ(Value(415.3047).asString(), "415.3047");
    EXPECT_EQ(Value(1e-7).asString(), "1e-07");
    EXPECT_TRUE(Value("YES").asBool());
    EXPECT_TRUE(Value("1").asBool());
    EXPECT_FALSE(Value("no").asBool());
    EXPECT_FALSE(Value().asBool());
    EXPECT_EQ(Value().asString(), "");
    EXPECT_TRUE(Value(nullptr).isNull());
    EXPECT_TRUE(Value(static_cast<const char*>(nullptr)).isNull());
    EXPECT_TRUE(Value(true).isBool());
    EXPECT_TRUE(Value(7u).isInteger());
}

TEST(ValueTest, ContainersCopyOnWrite) {
    Value a(ValueMap{{"x", 1}, {"list", ValueArray{1, "two", 3.0}}});
    Value b = a;
    // Asking for the mutable map must separate b from a first, or the write would show up in both.
    b.mutableMap()["x"] = 2;
    EXPECT_EQ(a["x"].asInteger(), 1);
    EXPECT_EQ(b["x"].asInteger(), 2);
    EXPECT_EQ(a["list"].at(1).text(), "two");
    EXPECT_TRUE(a["missing"].isNull());
    EXPECT_TRUE(a["list"].at(99).isNull());
    EXPECT_NE(a, b);
    // Equality goes by content: the two values were separated by the earlier write, yet compare
    // equal again once x is back to 1.
    b.mutableMap()["x"] = 1;
    EXPECT_EQ(a, b);
}

TEST(Json, RoundTripsAndRejectsMalformedText) {
    Value v(ValueMap{{"n", 1}, {"r", 2.5}, {"t", "ä \"q\""}, {"b", true}, {"z", nullptr}, {"a", ValueArray{1, 2}}});
    auto back = jsonParse(jsonWrite(v));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, v);
    for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "nul", "{\"a\":1}}"}) {
        // A fresh Error for each text, so a domain left by the previous failure cannot satisfy the
        // check.
        Error e;
        EXPECT_FALSE(jsonParse(bad, &e)) << bad;
        EXPECT_EQ(e.domain, "JSON") << bad;
    }
}

TEST(LogCaptureTest, SeesExactLinesAndRestoresTheSink) {
    {
        LogCapture capture;
        logFormat("%s:%d: %s", "file.cpp", 12, "message");
        logLine("second");
        EXPECT_EQ(capture.lines(), (std::vector<std::string>{"file.cpp:12: message", "second"}));
        {
            // Captures nest: the inner one takes the lines while it lives, and its destructor
            // hands logging back to the outer one, which therefore sees "third" but not "inner
            // only".
            LogCapture inner;
            logLine("inner only");
            EXPECT_TRUE(inner.contains("inner only"));
        }
        logLine("third");
        EXPECT_EQ(capture.count("inner only"), 0u);
        EXPECT_TRUE(capture.contains("third"));
    }
}

TEST(FatalDeathTest, NamesTheFunctionAndAborts) {
    EXPECT_DEATH(fatal("SatRingCreate", "size %d is too small", 0), "SatRingCreate: size 0 is too small");
    int ringSize = -1;
    // The message carries the enclosing function, which is TestBody inside a gtest test, then the
    // condition as written and the formatted detail.
    EXPECT_DEATH(DUDIR_ASSERT(ringSize > 0, "bad size %d", ringSize), "TestBody: assertion failed: ringSize > 0: bad size -1");
}
