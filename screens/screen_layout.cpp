/*
 * Classifies the device, fills the layout rectangles and converts accidentals between letters and
 * symbols. The idiom, scale and width of the screen decide which toolbar rectangles are filled,
 * while the other tables are filled for every class and the screens choose among them. The IS_
 * tests take another path: uname's identifier is turned into a model name and compared as text.
 * The text conversions share replaceAll and keep no state.
 */
#include "screens/screen_layout.h"

#include <sys/utsname.h>

#include "platform/ui/device.h"

bool IsIPad() { return ui::currentDevice().idiom == ui::Idiom::Pad; }

bool IsRetinaIPad() { return IsIPad() && ui::mainScreenScale() > 1.0; }

// 480 is the long side of that screen, so the answer is true only while the bounds are given in
// landscape.
bool IsRetina35InchIPhone() { return ui::mainScreenScale() == 2.0 && ui::mainScreenBounds().width() == 480.0; }

// Left column top to bottom, then right column top to bottom.
const DeviceModelName kDeviceModelNames[32] = {
    {"i386", "32-bit Simulator"},
    {"x86_64", "64-bit Simulator"},
    {"iPod1,1", "iPod Touch"},
    {"iPod2,1", "iPod Touch Second Generation"},
    {"iPod3,1", "iPod Touch Third Generation"},
    {"iPod4,1", "iPod Touch Fourth Generation"},
    {"iPod5,1", "iPod Touch Fifth Generation"},
    {"iPhone1,1", "iPhone"},
    {"iPhone1,2", "iPhone 3G"},
    {"iPhone2,1", "iPhone 3GS"},
    {"iPad1,1", "iPad"},
    {"iPad2,1", "iPad 2"},
    {"iPad3,1", "3rd Generation iPad"},
    {"iPad3,2", "iPad 3(GSM+CDMA)"},
    {"iPad3,3", "iPad 3(GSM)"},
    {"iPad3,4", "iPad 4(WiFi)"},
    {"iPad3,5", "iPad 4(GSM)"},
    {"iPad3,6", "iPad 4(GSM+CDMA)"},
    {"iPhone3,1", "iPhone 4"},
    {"iPhone4,1", "iPhone 4S"},
    {"iPad3,4", "4th Generation iPad"},
    {"iPad2,5", "iPad Mini"},
    {"iPhone5,1", "iPhone 5(GSM)"},
    {"iPhone5,2", "iPhone 5(GSM+CDMA)"},
    {"iPhone5,3", "iPhone 5C(GSM)"},
    {"iPhone5,4", "iPhone 5C(GSM+CDMA)"},
    {"iPhone6,1", "iPhone 5S(GSM)"},
    {"iPhone6,2", "iPhone 5S(GSM+CDMA)"},
    {"iPhone7,1", "iPhone 6 Plus"},
    {"iPhone7,2", "iPhone 6"},
    {"iPhone8,1", "iPhone 6S"},
    {"iPhone8,2", "iPhone 6S Plus"},
};

namespace {

std::string replaceAll(const std::string& text, const std::string& from, const std::string& to) {
    // An empty pattern would be found at every position without moving pos, and the loop would
    // never end.
    if (from.empty()) return text;
    std::string out;
    // Only a starting size: a flat or sharp symbol takes three bytes in UTF-8, so "Bb" grows from
    // 2 bytes to 4.
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        auto hit = text.find(from, pos);
        if (hit == std::string::npos) break;
        out.append(text, pos, hit - pos);
        out += to;
        // The search goes on in the source text behind the match, so inserted text is never
        // replaced again.
        pos = hit + from.size();
    }
    out.append(text, pos, std::string::npos);
    return out;
}

const char* const kFlat = "\u266D";
const char* const kSharp = "\u266F";

}  // namespace

ScreenLayout::ScreenLayout() { initializeRectangles(); }

// Each rectangle is x, y, width, height. The "_35" and "_4" versions differ only in x, and the
// iPad sizes are twice the phone sizes, as 292 by 190 becomes 584 by 380.
void ScreenLayout::initializeRectangles() {
    needleViewRect_35 = {4, 73, 292, 190};
    needleViewRect_4 = {26, 73, 292, 190};
    needleViewRect_iPad = {40, 194, 584, 380};

    advancedModeModeViewRect_35 = {4, 268, 292, 43};
    advancedModeModeViewRect_4 = {26, 268, 292, 43};
    advancedModeModeViewRect_iPad = {40, 584, 584, 86};

    vuMeterViewRect_35 = {391, 27, 85, 284};
    vuMeterViewRect_4 = {457, 27, 85, 284};
    vuMeterViewRect_iPad = {814, 102, 170, 568};

    // On the 3.5-inch screen the columns fit closely: the needle ends at 296, this one runs from
    // 301 to 386, and the meter from 391 to 476 of 480.
    notationViewRect_35 = {301, 27, 85, 284};
    notationViewRect_4 = {345, 27, 85, 284};
    notationViewRect_iPad = {634, 102, 170, 568};

    easyModeEasyNeeldeViewRect_35 = {4, 73, 292, 190};
    easyModeEasyNeeldeViewRec_4 = {26, 73, 292, 190};
    easyModeEasyNeeldeViewRect_iPad = {40, 194, 584, 380};

    // As wide as the notation and meter columns with the gap between them: 85 + 5 + 85 = 175, and
    // on the iPad 170 + 10 + 170 = 350.
    easyModeEasyInstrumentViewRect_35 = {301, 27, 175, 284};
    easyModeEasyInstrumentViewRect_4 = {355, 27, 175, 284};
    easyModeEasyInstrumentViewRect_iPad = {634, 102, 350, 568};

    // The buttons only for the running device; the idiom is tested here directly, as IsIPad does.
    if (ui::currentDevice().idiom == ui::Idiom::Pad) {
        // Three buttons in a row, 102 points apart on the iPad and 51 on phones.
        dudirModeButtonRect = {322, 112, 80, 80};
        pitchesButtonRect = {424, 112, 80, 80};
        moreButtonButtonRect = {526, 112, 80, 80};
    } else if (IsRetina35InchIPhone()) {
        dudirModeButtonRect = {140, 27, 50, 50};
        pitchesButtonRect = {191, 27, 50, 50};
        moreButtonButtonRect = {242, 27, 50, 50};
    } else {
        dudirModeButtonRect = {161, 27, 50, 50};
        pitchesButtonRect = {212, 27, 50, 50};
        moreButtonButtonRect = {263, 27, 50, 50};
    }
}

std::string ScreenLayout::deviceTypeForMachine(const std::string& machine) {
    // The first row of an identifier wins ("iPad3,4" answers "iPad 4(WiFi)").
    for (const auto& row : kDeviceModelNames)
        if (machine == row.identifier) return row.name;
    return machine;
}

std::string ScreenLayout::deviceType() {
    struct utsname u {};
    if (uname(&u) != 0) return deviceTypeForMachine("");
    return deviceTypeForMachine(u.machine);
}

// Compares with the table's names letter by letter, so renaming a row there without changing the
// tests here makes them fail. On a simulator the identifier is the processor's, and the phone
// tests answer false.
bool ScreenLayout::IS_IPHONE_6_PLUS() {
    std::string t = deviceType();
    return t == "iPhone 6 Plus" || t == "iPhone 6S Plus";
}

bool ScreenLayout::IS_IPHONE_6() {
    std::string t = deviceType();
    return t == "iPhone 6" || t == "iPhone 6S";
}

bool ScreenLayout::IS_SIMULATOR() {
    std::string t = deviceType();
    return t == "32-bit Simulator" || t == "64-bit Simulator";
}

bool ScreenLayout::IS_IPHONE_5() {
    std::string t = deviceType();
    return t == "iPhone 5(GSM)" || t == "iPhone 5(GSM+CDMA)" || t == "iPhone 5C(GSM)" || t == "iPhone 5C(GSM+CDMA)" ||
           t == "iPhone 5S(GSM)" || t == "iPhone 5S(GSM+CDMA)";
}

// Every small "b" is replaced, wherever it stands: "Bb3" becomes "B♭3", but "Tuba" would become
// "Tu♭a". Pass note names only.
std::string ScreenLayout::replaceStringWithSharpsAndFlats(const std::string& text) {
    return replaceAll(replaceAll(text, "b", kFlat), "#", kSharp);
}

std::string ScreenLayout::replaceStringbWithFlatSymbol(const std::string& text) { return replaceAll(text, "b", kFlat); }

std::string ScreenLayout::replaceStringHashWithSharpSymbol(const std::string& text) {
    return replaceAll(text, "#", kSharp);
}

// Leaves ♭ as it is; a caller that needs letters for flats too has to convert them itself, as
// PitchesViewController does.
std::string ScreenLayout::replaceStringSharpSymbolWithHash(const std::string& text) {
    return replaceAll(text, kSharp, "#");
}
