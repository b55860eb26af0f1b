/*
 * Lays out five labels in two rows and fills them from the user's choices. fillAdvModeModeView
 * decides on the texts and hands them to the panel's update methods; updateTuningInfo then reads
 * the choices again itself and switches the bottom row. That row has two layouts in the same
 * place, one wide label or a pair of labels, and displayProperTuningLabels hides one of them so
 * that they do not overprint each other.
 */
#include "screens/adv_mode_mode_view.h"

#include <cinttypes>
#include <cstdio>

#include "dudir/data_model.h"
#include "dudir/frequency_and_pitch.h"
#include "platform/ui/text_services.h"
#include "screens/screen_layout.h"

namespace {

std::shared_ptr<ui::Label> makeLabel(const ui::Rect& frame, ui::TextAlignment alignment, bool pad) {
    auto label = ui::View::make<ui::Label>(frame);
    label->setFont(ui::Font("HN-light", pad ? 32 : 16));
    label->setTextColor(ui::Color::rgb255(178, 178, 178));
    label->setTextAlignment(alignment);
    return label;
}

}  // namespace

AdvModeModeView::AdvModeModeView(const ui::Rect& frame) : ui::View(frame) { doInit(); }

void AdvModeModeView::doInit() {
    using ui::Rect;
    using ui::TextAlignment;
    const bool pad = IsIPad();
    const double w = bounds().width();
    setBackgroundColor(ui::Color::clear());
    topLeftLabel = makeLabel(pad ? Rect(8, 0, 380, 40) : Rect(4, 0, 190, 20), TextAlignment::Left, pad);
    topRightLabel = makeLabel(pad ? Rect(294, 0, 282, 40) : Rect(147, 0, 141, 20), TextAlignment::Right, pad);
    // Despite its name this label starts at the left edge and spans the row, so it shares its
    // place with the string-mode pair.
    bottomRightLabel = makeLabel(pad ? Rect(8, 42, 564, 40) : Rect(4, 21, 282, 20), TextAlignment::Left, pad);
    stringLabel3 = makeLabel(pad ? Rect(8, 42, 400, 40) : Rect(4, 21, 200, 20), TextAlignment::Left, pad);
    // Placed from the right edge: on an iPhone it starts at w - 81 and is 76 wide, which leaves a
    // margin of 5 (10 on an iPad).
    stringLabel4 = makeLabel(pad ? Rect(w - 162, 42, 152, 40) : Rect(w - 81, 21, 76, 20), TextAlignment::Right, pad);
    stringLabel4->setBackgroundColor(ui::Color::clear());
    topLeftLabel->setName("info.temperament");
    topRightLabel->setName("info.calibration");
    bottomRightLabel->setName("info.tuning");
    stringLabel3->setName("info.notes");
    stringLabel4->setName("info.transposition");
    for (const auto& l : {topLeftLabel, topRightLabel, bottomRightLabel, stringLabel3, stringLabel4}) addSubview(l);
}

DataModel& AdvModeModeView::model() { return model_ ? *model_ : DataModel::shared(); }

void AdvModeModeView::updateTemperament(const std::string& text) { topLeftLabel->setText(ui::formatAt("%@", {text})); }

void AdvModeModeView::updateCalibration(const std::string& text) { topRightLabel->setText(ui::formatAt("%@", {text})); }

void AdvModeModeView::displayProperTuningLabels(bool isStringMode) {
    bottomRightLabel->setHidden(isStringMode);
    stringLabel3->setHidden(!isStringMode);
    stringLabel4->setHidden(!isStringMode);
}

std::string AdvModeModeView::transpositionText(std::int64_t halfSteps) {
    if (halfSteps == 0) return "Trans: off";
    // The longest text is 7 characters, a minus sign and 19 digits, plus the terminator: 28 bytes,
    // so 48 never cuts it.
    char buf[48];
    // "%i" of the number: a negative number brings its own minus sign.
    std::snprintf(buf, sizeof buf, halfSteps >= 1 ? "Trans: +%" PRId64 : "Trans: %" PRId64, halfSteps);
    return buf;
}

void AdvModeModeView::updateTuningInfo(const std::string& text, bool isStringMode) {
    DataModel& m = model();
    // Read afresh, so the string-mode row follows the stored choices and not those the caller
    // holds.
    userChoices = m.getUserChoices();
    displayProperTuningLabels(isStringMode);
    if (!isStringMode) {
        bottomRightLabel->setText(text);
        return;
    }
    Tuning tuning = m.getTuningByTuningID(userChoices.tuningID);
    stringLabel3->setText(ui::formatAt("%@", {tuning.options.value_or("")}));
    // A transposition id without a row counts as 0 half steps and reads "Trans: off".
    auto transposition = m.getTranspositionByTranspositionID(userChoices.transpositionID);
    stringLabel4->setText(transpositionText(transposition ? transposition->transpositionHalfSteps : 0));
}

// In string mode the panel looks up the notes and the transposition in its own model, so `model`
// must be the one the panel reads, or the rows would describe different choices.
void fillAdvModeModeView(AdvModeModeView& panel, DataModel& model, const UserChoices& choices) {
    ui::NumberFormatter formatter(6);
    panel.updateCalibration(
        ui::formatAt("%@", {formatter.format(FrequencyAndPitch::calibrationInUse(choices.calibration))}));
    if (choices.temperamentID == 1)
        panel.updateTemperament(ui::localized("Equal Temperament"));
    else
        panel.updateTemperament(model.getTemperamentByTemperamentID(choices.temperamentID).name.value_or(""));
    // No tuning is sorted out first: with no instrument view to find, -1 would otherwise end up in
    // the wind instrument branch.
    if (choices.tuningID == -1) {
        panel.updateTuningInfo(ui::localized("All Instruments"), false);
    } else if (!model.getViewInstrumentTuningByTuningID(choices.tuningID)) {
        Tuning tuning = model.getTuningByTuningID(choices.tuningID);
        // The key as the chooser shows it ("B♭", not "Bb").
        panel.updateTuningInfo(
            ui::formatAt(ui::localized("Wind Instrument: %@"),
                         {ScreenLayout::replaceStringWithSharpsAndFlats(tuning.options.value_or(""))}),
            false);
    } else {
        panel.updateTuningInfo("string", true);
    }
}
