// The GMT date formatter used to store dates as text.
#include <gtest/gtest.h>

#include "sqdb/sq_date_formatter.h"

using sqdb::SQDateFormatter;

namespace {

// Every row is checked in both directions, so each value carries only what its pattern can
// express. For example, "29/02/00" has to parse back to 951782400, which is midnight GMT on that
// day in 2000, and "it's 2020" to January 1 of that year.
TEST(DateFormatterTest, FormatsAndParsesInGmt) {
    struct Case {
        const char* pattern;
        double seconds;
        const char* text;
    };
    const Case cases[] = {
        {"yyyy-MM-dd HH:mm:ss", 0, "1970-01-01 00:00:00"},
        {"yyyy-MM-dd HH:mm:ss", 1000000000, "2001-09-09 01:46:40"},
        {"yyyy-MM-dd'T'HH:mm:ss.SSSZ", 1000000000.25, "2001-09-09T01:46:40.250+0000"},
        {"dd/MM/yy", 951782400, "29/02/00"},
        {"'it''s' yyyy", 1577836800, "it's 2020"},
        {"yyyy-MM-dd", -86400, "1969-12-31"},
    };
    for (const Case& c : cases) {
        SQDateFormatter f(c.pattern);
        EXPECT_EQ(f.stringFromDate(platform::Date{c.seconds}), c.text) << c.pattern;
        auto parsed = f.dateFromString(c.text);
        ASSERT_TRUE(parsed) << c.pattern;
        EXPECT_DOUBLE_EQ(parsed->secondsSince1970, c.seconds) << c.pattern;
    }
    EXPECT_EQ(SQDateFormatter("x").secondsFromGMT(), 0);
    EXPECT_STREQ(SQDateFormatter("x").localeIdentifier(), "en_US");
}

TEST(DateFormatterTest, TextThatDoesNotMatchIsRefused) {
    SQDateFormatter f("yyyy-MM-dd HH:mm");
    // Each text breaks the pattern in one way: nothing at all, no time, month 13, leftover text
    // after a full match, a letter among the digits, or other separators.
    for (const char* text : {"", "2020-01-01", "2020-13-01 00:00", "2020-01-01 00:00 extra",
                             "20x0-01-01 00:00", "2020/01/01 00:00"}) {
        EXPECT_FALSE(f.dateFromString(text).has_value()) << text;
    }
}

}  // namespace
