// Links named in alerts are shown decoded, as a person reads them, without letting the decoding
// hide or reorder what the link holds.
#include "platform/ui/link_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Decoding goes character by character, not byte by byte. In "%C3%28" the first byte needs a
// continuation that 0x28 is not, so "%C3" stays and "%28" alone becomes "(". "%0D%0A" becomes one
// line break, while "%0D" before other text stays.
TEST(ReadableLink, DecodesWhatAPersonReadsAndKeepsWhatWouldMislead) {
    struct Case {
        const char* what;
        std::string link;
        // Meant for reading only, as the original link can't be rebuilt from it: "%2b" and a raw
        // "+" both show as "+", and "%25" shows as a bare "%".
        std::string shown;
    } cases[] = {
        {"a message with its text encoded",
         "sms:?body=Check%20out%20Dudir%2C%20a%20chromatic%20tuner%3A%20http%3A%2F%2Fdudir.org%2F",
         "sms:?body=Check out Dudir, a chromatic tuner: http://dudir.org/"},
        {"a plain web link", "http://dudir.org/subscribe.html", "http://dudir.org/subscribe.html"},
        {"lower-case hex digits and a plus", "https://x.org/?q=a%2bb+c%c3%a9", "https://x.org/?q=a+b+cé"},
        {"UTF-8 of two, three and four bytes", "mailto:?subject=%C3%BCber%20%E2%82%AC%20%F0%9F%8E%B8",
         "mailto:?subject=über € 🎸"},
        {"line breaks of a mail body", "mailto:?body=one%0D%0Atwo%0Athree", "mailto:?body=one\ntwo\nthree"},
        {"an encoded percent", "https://x.org/100%25", "https://x.org/100%"},
        {"a lone carriage return and other controls stay encoded", "sms:?body=a%0Db%00c%09d%7F",
         "sms:?body=a%0Db%00c%09d%7F"},
        {"bytes that are not UTF-8 stay encoded", "https://x.org/%FF%C3%28%E2%82", "https://x.org/%FF%C3(%E2%82"},
        {"an overlong form stays encoded", "https://x.org/%C0%AF", "https://x.org/%C0%AF"},
        {"direction overrides and zero-width characters stay encoded",
         "https://x.org/%E2%80%AEtxt.exe%E2%80%8B", "https://x.org/%E2%80%AEtxt.exe%E2%80%8B"},
        {"the same characters written raw are encoded", "https://x.org/\xE2\x80\xAEtxt\n",
         "https://x.org/%E2%80%AEtxt%0A"},
        {"a cut or malformed escape is left as it is", "https://x.org/%2 %zz %", "https://x.org/%2 %zz %"},
        {"raw non-ASCII text stays", "https://x.org/größe", "https://x.org/größe"},
        {"nothing", "", ""},
    };
    // Compared as whole strings, so characters written raw in the link count too: a raw direction
    // override or line feed has to come out as its upper-case escape, while a raw "ö" passes
    // unchanged.
    for (const Case& c : cases) EXPECT_EQ(ui::readableLink(c.link), c.shown) << c.what;
}

}  // namespace
