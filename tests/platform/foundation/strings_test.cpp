/*
 * These tests pin down how a strings file is parsed into a table, how a lookup falls back when the
 * table has no entry, and how the environment or a test override picks the language.
 */
#include <gtest/gtest.h>

#include "platform/foundation/localization.h"

using namespace platform;

TEST(StringsFile, ParsesEntriesEscapesAndComments) {
    auto t = parseStringsFile(
        "\xEF\xBB\xBF/* header */\n"
        "\"Settings & More\" = \"Settings & More\";\n"
        "// a comment\n"
        "\"Error saving\"=\"Fehler beim Speichern\" ;\n"
        "\"quote \\\" in\" = \"line\\nbreak \\u266D\";\n");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->size(), 3u);
    EXPECT_EQ(t->at("Error saving"), "Fehler beim Speichern");
    EXPECT_EQ(t->at("quote \" in"), "line\nbreak \u266D");
    for (const char* bad : {"\"a\" = \"b\"", "\"a\" \"b\";", "\"a = \"b\";", "/* open", "\"a\" = \"\\u12\";"})
        EXPECT_FALSE(parseStringsFile(bad)) << bad;
}

TEST(Localization, MissingKeyAnswersTheKey) {
    setLocalizationTableForTesting(std::map<std::string, std::string>{{"Done", "Fertig"}});
    EXPECT_EQ(localized("Done"), "Fertig");
    EXPECT_EQ(localized("Error saving"), "Error saving");
    setLocalizationTableForTesting(std::nullopt);
}

TEST(Localization, PreferredLanguageFromTheEnvironment) {
    setenv("LANGUAGE", "ru:en", 1);
    EXPECT_EQ(preferredLanguage(), "ru");
    unsetenv("LANGUAGE");
    // Empty variables count as unset, so LANG decides here and de_DE.UTF-8 is cut to de.
    setenv("LC_ALL", "", 1);
    setenv("LC_MESSAGES", "", 1);
    setenv("LANG", "de_DE.UTF-8", 1);
    EXPECT_EQ(preferredLanguage(), "de");
    setenv("LANG", "C.UTF-8", 1);
    EXPECT_EQ(preferredLanguage(), "en");
    setPreferredLanguageForTesting("ru");
    EXPECT_EQ(preferredLanguage(), "ru");
    setPreferredLanguageForTesting(std::nullopt);
}
