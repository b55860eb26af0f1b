#pragma once
// Device classes and the hand-made layout tables of the tuner screens.
//
// Classes, tested in this order wherever a layout depends on them: iPad (`IsIPad`), 3.5-inch iPhone
// (`IsRetina35InchIPhone`), other iPhones. Rectangles end in "_iPad", "_35" and "_4" accordingly.
// Pictures: a retina iPad (`IsRetinaIPad`) takes "-iPad@2x" names, other iPads "-iPad" names.
#include <string>

#include "platform/ui/geometry.h"

// The device reports the pad idiom.
bool IsIPad();
// An iPad whose main screen scale is above 1.
bool IsRetinaIPad();
// Main screen scale exactly 2 and width exactly 480 points (the idiom is not tested).
bool IsRetina35InchIPhone();

class ScreenLayout {
public:
    ScreenLayout();  // runs initializeRectangles()
    virtual ~ScreenLayout() = default;

    // Fills the tables: the seven view kinds for all classes, the three toolbar buttons for the
    // class of the running device.
    void initializeRectangles();

    // The model name of this machine (uname's machine field through the model-name table).
    static std::string deviceType();
    // The model name for a machine identifier; an identifier not in the table comes back as it is.
    static std::string deviceTypeForMachine(const std::string& machine);
    static bool IS_IPHONE_6_PLUS();
    static bool IS_IPHONE_6();
    static bool IS_SIMULATOR();
    static bool IS_IPHONE_5();

    // Every "b" becomes ♭ (U+266D), then every "#" becomes ♯ (U+266F).
    static std::string replaceStringWithSharpsAndFlats(const std::string& text);
    // Every "b" becomes ♭.
    static std::string replaceStringbWithFlatSymbol(const std::string& text);
    // Every "#" becomes ♯.
    static std::string replaceStringHashWithSharpSymbol(const std::string& text);
    // Every ♯ becomes "#".
    static std::string replaceStringSharpSymbolWithHash(const std::string& text);

    // The rectangles (points), named as the screens know them.
    ui::Rect needleViewRect_35, needleViewRect_4, needleViewRect_iPad;
    ui::Rect advancedModeModeViewRect_35, advancedModeModeViewRect_4, advancedModeModeViewRect_iPad;
    ui::Rect vuMeterViewRect_35, vuMeterViewRect_4, vuMeterViewRect_iPad;
    ui::Rect notationViewRect_35, notationViewRect_4, notationViewRect_iPad;
    ui::Rect stageModeViewRect_35, stageModeViewRect_4, stageModeViewRect_iPad;  // never set
    ui::Rect easyModeEasyNeeldeViewRect_35, easyModeEasyNeeldeViewRec_4, easyModeEasyNeeldeViewRect_iPad;
    ui::Rect easyModeEasyInstrumentViewRect_35, easyModeEasyInstrumentViewRect_4, easyModeEasyInstrumentViewRect_iPad;
    ui::Rect dudirModeButtonRect, pitchesButtonRect, moreButtonButtonRect;
};

// The model-name table, in its own order (one identifier, "iPad3,4", stands in it twice).
struct DeviceModelName {
    const char* identifier;
    const char* name;
};
extern const DeviceModelName kDeviceModelNames[32];
