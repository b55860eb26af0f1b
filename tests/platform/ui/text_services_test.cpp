// The "%@" formatter and the calibration number formatter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "platform/foundation/localization.h"
#include "platform/ui/text_services.h"

using namespace ui;

// Each case builds its own formatter, so the locale is the case's own. Significant digits count
// from the first nonzero one: 0.0123456789 rounds to 0.0123457. 1234567 has seven integer digits,
// so the last is rounded away and its place filled with a zero, giving 1234570.
TEST(NumberFormatter, SixSignificantDigitsHalfEvenWithTheLocalesSeparator) {
    struct Case {
        double value;
        const char* locale;
        const char* expected;
    } cases[] = {
        {440.0, "C", "440.000"},
        {415.3047, "C", "415.305"},
        {440.0, "de_DE.UTF-8", "440,000"},
        {415.3047, "fr_FR", "415,305"},
        {440.0, "en_US.UTF-8", "440.000"},
        {440.0005, "C", "440.000"},   // a tie goes to the even digit
        {440.0015, "C", "440.002"},
        {440.00051, "C", "440.001"},  // above the tie
        {479.9995, "C", "480.000"},   // tie, odd last digit: up, with a carry
        {999.9996, "C", "1000.00"},   // the carry adds an integer digit
        {380.0, "C", "380.000"},
        {0.0, "C", "0.00000"},
        {-12.5, "C", "-12.5000"},
        {0.0123456789, "C", "0.0123457"},
        {1234567.0, "C", "1234570"},
    };
    for (const auto& c : cases) EXPECT_EQ(NumberFormatter(6, c.locale).format(c.value), c.expected) << c.value << " " << c.locale;
    EXPECT_EQ(NumberFormatter(6, "C").format(std::nan("")), "NaN");
}

TEST(NumberFormatter, FollowsTheEnvironmentsLocale) {
    const char* saved = std::getenv("LC_ALL");
    // Copied because setenv may invalidate the pointer getenv returned. `saved` then serves as a
    // flag: a variable that was unset is unset again at the end, not left as an empty string.
    std::string keep = saved ? saved : "";
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    EXPECT_EQ(NumberFormatter().format(440), "440,000");
    setenv("LC_ALL", "C", 1);
    EXPECT_EQ(NumberFormatter().format(440), "440.000");
    if (saved) setenv("LC_ALL", keep.c_str(), 1);
    else unsetenv("LC_ALL");
}

// An argument's own percent signs are not read again: the "%@" inside the second argument stays as
// it is and takes no further argument. A placeholder without an argument becomes empty text, so
// "%@ and %@" with one argument ends after the space.
TEST(FormatAt, InsertsArgumentsAsPlainText) {
    struct Case {
        const char* format;
        std::vector<std::string> args;
        const char* expected;
    } cases[] = {
        {"A4 = %@ | %@", {"440.000", "Werckmeister III"}, "A4 = 440.000 | Werckmeister III"},
        {"A4 = %@ | %@", {"440.000", "My %s%n%@ 100%"}, "A4 = 440.000 | My %s%n%@ 100%"},
        {"Wind Instrument: %@", {"B\u266D"}, "Wind Instrument: B\u266D"},
        {"%2$@ before %1$@", {"one", "two"}, "two before one"},
        {"100%% sure, %d stays", {}, "100% sure, %d stays"},
        {"%@ and %@", {"only"}, "only and "},
        {"trailing %", {}, "trailing %"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatAt(c.format, c.args), c.expected) << c.format;
}

TEST(Localized, UsesTheTableAndFallsBackToTheKey) {
    // The table is set for the whole process, so the last line passes nullopt to keep this one
    // entry from reaching later tests.
    platform::setLocalizationTableForTesting(std::map<std::string, std::string>{{"Done", "Fertig"}});
    EXPECT_EQ(localized("Done"), "Fertig");
    EXPECT_EQ(localized("Your target is\n%@"), "Your target is\n%@");
    platform::setLocalizationTableForTesting(std::nullopt);
}
