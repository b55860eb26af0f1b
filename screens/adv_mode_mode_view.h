#pragma once
// AdvModeModeView: the two-line panel of the Easy and Advanced screens that says which temperament
// (top left), calibration (top right) and tuning (bottom row) are in force. In string mode the
// bottom row shows the tuning's notes on the left and the transposition ("Trans: off",
// "Trans: +3", "Trans: -2") on the right.
#include <memory>
#include <string>

#include "dudir/catalogue_records.h"
#include "platform/ui/label.h"
#include "platform/ui/view.h"

class DataModel;

class AdvModeModeView : public ui::View {
public:
    // Builds the labels (doInit) for the panel's frame.
    explicit AdvModeModeView(const ui::Rect& frame);
    const char* className() const override { return "AdvModeModeView"; }

    void updateTemperament(const std::string& text);
    void updateCalibration(const std::string& text);
    // Re-reads the user's choices; string mode shows the tuning's notes and the transposition (the
    // text is then not shown), otherwise the text.
    void updateTuningInfo(const std::string& text, bool isStringMode);
    void displayProperTuningLabels(bool isStringMode);

    // The transposition text for a number of half steps.
    static std::string transpositionText(std::int64_t halfSteps);

    // The data model read (the shared one unless set; tests give their own).
    void setDataModel(DataModel* model) { model_ = model; }

    UserChoices userChoices;
    std::shared_ptr<ui::Label> topLeftLabel, topRightLabel, bottomRightLabel, stringLabel3, stringLabel4;

private:
    void doInit();
    DataModel& model();
    DataModel* model_ = nullptr;
};

// How the Easy and Advanced screens fill the panel (in their viewWillAppear, with the choices just
// read): calibration with the six-digit formatter, the temperament's name (the localised "Equal
// Temperament" for id 1), and the tuning line ("All Instruments" with no tuning, "Wind Instrument: %@"
// for a tuning without a string-instrument view, string mode otherwise).
void fillAdvModeModeView(AdvModeModeView& panel, DataModel& model, const UserChoices& choices);
