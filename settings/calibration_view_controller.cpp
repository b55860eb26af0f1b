/*
 * Edits one number, the calibration frequency, through a text field, a stepper and a reset button
 * that are kept in step. Input from each of them ends in writeCalibration, which stores the value,
 * reads the choices back into userChoices and rebuilds the pitch tables from what was read.
 * userChoices is thus the shared record of what is stored, and the controls are reset from it when
 * a write is refused or an edit ends on an invalid text. parsedValidFrequency is the one test of
 * whether a text counts as a frequency.
 */
#include "settings/calibration_view_controller.h"

#include <cmath>

#include "dudir/data_model.h"
#include "dudir/frequency_and_pitch.h"
#include "platform/ui/animation.h"
#include "platform/ui/device.h"
#include "settings/settings_data_model.h"
#include "settings/settings_table_style.h"
#include "settings/typed_number.h"

namespace {

ui::Color fieldAccent() {
    return settingsstyle::accent();
}

}  // namespace

void CalibrationViewController::init() {
    ui::ViewController::init();
    // Replaces the formatter the object was built with, so a call to setNumberFormatter has an
    // effect only after init.
    numberFormatter = ui::NumberFormatter(6);
}

void CalibrationViewController::viewDidLoad() {
    ui::ViewController::viewDidLoad();
    doInit();
}

void CalibrationViewController::doInit() {
    setTitle(ui::localized("Calibration"));
    view()->setBackgroundColor(settingsstyle::background());
    // Read before the controls are built, because the field and the stepper take their first
    // values from userChoices.
    userChoices = settingsdata::model().getUserChoices();
    addUIComponents();
}

void CalibrationViewController::addUIComponents() {
    const double width = ui::mainScreenBounds().width();
    auto& root = *view();

    topLabel = ui::View::make<ui::Label>(ui::Rect(10, 70, width, 15));
    topLabel->setText(ui::localized("CONCERT A"));
    topLabel->setTextColor(settingsstyle::headerText());
    topLabel->setFont(ui::Font::systemFont(14));
    topLabel->setName("calibration.topLabel");
    root.addSubview(topLabel);

    containerView = ui::View::make<ui::View>(ui::Rect(0, 95, width, 62));
    containerView->setBackgroundColor(settingsstyle::cellBackground());
    root.addSubview(containerView);

    pitchLabel = ui::View::make<ui::Label>(ui::Rect(10, 15, 40, 30));
    pitchLabel->setText("A4 =");
    pitchLabel->setTextColor(ui::Color::rgb255(244, 244, 244));
    pitchLabel->setAdjustsFontSizeToFitWidth(true);  // the bundled font is wider than the frame allows
    containerView->addSubview(pitchLabel);

    // The handlers below are stored in controls this controller owns. They capture a weak pointer,
    // since a shared one would keep the controller alive through its own controls.
    std::weak_ptr<CalibrationViewController> weak =
        std::static_pointer_cast<CalibrationViewController>(shared_from_this());

    frequencyTextField = ui::View::make<ui::TextField>(ui::Rect(50, 11, 80, 40));
    frequencyTextField->setTextColor(fieldAccent());
    frequencyTextField->setTintColor(fieldAccent());
    frequencyTextField->setBackgroundColor(settingsstyle::background());
    frequencyTextField->setTextAlignment(ui::TextAlignment::Center);
    frequencyTextField->setKeyboardType(ui::KeyboardType::DecimalPad);
    frequencyTextField->setTag(1);
    frequencyTextField->setName("calibration.field");
    frequencyTextField->setText(
        numberFormatter.format(FrequencyAndPitch::calibrationInUse(userChoices.calibration)));
    frequencyTextField->shouldChangeCharacters = [weak](ui::TextField& f, ui::TextRange r, const std::string& s) {
        auto self = weak.lock();
        // With the controller gone there is nothing to write to, so the edit simply goes through.
        return self ? self->shouldChangeCharacters(f, r, s) : true;
    };
    frequencyTextField->didEndEditing = [weak](ui::TextField& f) {
        if (auto self = weak.lock()) self->textFieldDidEndEditing(f);
    };
    containerView->addSubview(frequencyTextField);

    frequencyStepper = ui::View::make<ui::Stepper>(ui::Rect(150, 15, 80, 40));
    frequencyStepper->setTintColor(fieldAccent());
    // The limits are the constants parsedValidFrequency tests against, so stepping and typing
    // share one range. The message in invalidTextMessage spells the two numbers out, so it has to
    // follow a change of them.
    frequencyStepper->setMinimumValue(kMinimum);
    frequencyStepper->setMaximumValue(kMaximum);
    frequencyStepper->setStepValue(1.0);
    frequencyStepper->setValue(FrequencyAndPitch::calibrationInUse(userChoices.calibration));
    frequencyStepper->setName("calibration.stepper");
    frequencyStepper->addTarget(ui::ValueChanged, [weak](ui::Control&) {
        if (auto self = weak.lock()) self->frequencyStepperValueChanged();
    });
    containerView->addSubview(frequencyStepper);

    // Placed from the right edge: 110 less than the container's width leaves a margin of 10 beside
    // a button 100 wide. In a container 320 wide it runs from 210 to 310.
    resetButton = ui::View::make<ui::Button>(ui::Rect(containerView->bounds().width() - 110, 11, 100, 40));
    resetButton->setTitle(ui::localized("Reset"));
    resetButton->setTitleFont(ui::Font::systemFont(18));
    resetButton->setTitleAdjustsFontSizeToFitWidth(true);
    resetButton->setContentHorizontalAlignment(ui::ContentHorizontalAlignment::Center);
    resetButton->setTitleColor(fieldAccent());
    resetButton->setBackgroundColor(settingsstyle::headerText());
    resetButton->setCornerRadius(4.0);
    resetButton->setName("calibration.reset");
    resetButton->addTarget(ui::TouchUpInside, [weak](ui::Control&) {
        if (auto self = weak.lock()) self->resetButtonTap();
    });
    containerView->addSubview(resetButton);

    statusLabel = ui::View::make<ui::Label>(ui::Rect(160, 55, 320, 40));
    statusLabel->setFont(ui::Font::systemFont(18));
    statusLabel->setAdjustsFontSizeToFitWidth(true);
    statusLabel->setBackgroundColor(ui::Color::clear());
    statusLabel->setTextColor(ui::Color::rgb255(255, 255, 0));
    statusLabel->setText("");
    statusLabel->setName("calibration.status");
    root.addSubview(statusLabel);

    clearStatusMessage();
}

// Both bounds are inclusive: 380 and 480 are accepted, 379.9 is not. NaN needs its own test
// because each comparison with it is false, so it would slip through the two range checks.
std::optional<double> CalibrationViewController::parsedValidFrequency(const std::string& text) const {
    std::optional<double> v = numberFormatter.parse(text);
    if (!v || std::isnan(*v) || *v < kMinimum || *v > kMaximum) return std::nullopt;
    return v;
}

bool CalibrationViewController::frequencyIsValid(const std::string& text) const {
    return parsedValidFrequency(text).has_value();
}

// Returns whether the value read back is the one asked for. Asked for 442 with 440 still stored,
// the difference is 2, so the controls go back to 440 and the result is false. Callers can use
// userChoices.calibration afterwards in either case, as it has been read afresh.
bool CalibrationViewController::writeCalibration(double frequency) {
    DataModel& model = settingsdata::model();
    model.updateUserChoicesWithCalibration(frequency);
    userChoices = model.getUserChoices();
    // The tables follow what the database holds, so a refused write never leaves the tuner
    // measuring against a concert A that the next start would not have.
    settingsdata::pitches().updatePitchesEqualTemperamentWithA440Freq(static_cast<float>(userChoices.calibration));
    // The database keeps six decimals.
    if (std::fabs(userChoices.calibration - frequency) <= 1e-6) return true;
    // Refused (the data model has said so): the field and the stepper show what is stored, which
    // is what the tuner measures with.
    showStoredCalibration();
    return false;
}

// Works from userChoices without asking the database, so userChoices must have been refreshed
// before the call.
void CalibrationViewController::showStoredCalibration() {
    const double stored = FrequencyAndPitch::calibrationInUse(userChoices.calibration);
    frequencyTextField->setText(numberFormatter.format(stored));
    frequencyStepper->setValue(stored);
}

void CalibrationViewController::frequencyStepperValueChanged() {
    // A typed fraction also sets the stepper, so its value need not be whole. From 442.5 one step
    // up gives 443.5, which is cut to 443 before it is shown and written.
    const double whole = std::trunc(frequencyStepper->value());
    const std::string text = numberFormatter.format(whole);
    frequencyTextField->setText(text);
    // The check reads the formatted text, not the number, so what is written is also something the
    // field can parse again. If it fails, nothing is written and userChoices is just read again.
    if (frequencyIsValid(text))
        writeCalibration(whole);
    else
        userChoices = settingsdata::model().getUserChoices();
    // Judges the field as it stands after the write, which may have put the stored value back, and
    // so clears a message left from earlier typing.
    checkInputStatus();
}

// Runs before the field changes, so the resulting text has to be put together here. Typing 440
// digit by digit proposes "4", "44" and "440": the first two are out of range and bring up the
// message, the third is written. All three are let through, or the number could not be finished.
bool CalibrationViewController::shouldChangeCharacters(ui::TextField& field, ui::TextRange range,
                                                       const std::string& replacement) {
    const std::string& old = field.text();
    // The range counts code points while substr counts bytes. Using the location directly would
    // cut in the wrong place after a character longer than one byte.
    const std::size_t from = ui::byteOffsetOfCodePoint(old, range.location);
    const std::size_t to = ui::byteOffsetOfCodePoint(old, range.location + range.length);
    const std::string proposed = old.substr(0, from) + replacement + old.substr(to);
    if (std::optional<double> v = parsedValidFrequency(proposed)) {
        clearStatusMessage();
        // Returning false drops the edit. Its range belonged to the old text and would spoil the
        // stored value that writeCalibration has just put in the field.
        if (!writeCalibration(*v)) return false;  // the field already shows what is stored
        frequencyStepper->setValue(userChoices.calibration);
    } else {
        showInvalidTextMessage(proposed);
    }
    return true;
}

void CalibrationViewController::textFieldDidEndEditing(ui::TextField& field) {
    // What the field shows when editing ends is what is stored: a text that is no valid value (a
    // partial number, a separator of another locale) gives way to the value in use, and the message
    // says that this value was kept, and why.
    const std::string typed = field.text();
    const std::optional<double> v = parsedValidFrequency(typed);
    // A value typed with a point where the locale writes a comma is shown the locale's way.
    const bool otherSeparator =
        numberFormatter.decimalSeparator() != "." && typed.find('.') != std::string::npos;
    // A text that already stands for the stored value is left as typed instead of being
    // reformatted. With a comma locale, "441.5" equals the stored 441.5 but goes on to be redrawn
    // with a comma.
    if (v && std::fabs(*v - userChoices.calibration) <= 1e-6 && !otherSeparator) return;
    showStoredCalibration();
    // This comes after the field has been reset, since the first part of the message quotes the
    // value now shown there. A valid text that differs from the stored value is replaced without a
    // message.
    if (!v)
        showStatusMessageWithText(ui::formatAt(ui::localized("Kept %@. %@"),
                                               {frequencyTextField->text(), invalidTextMessage(typed)}));
}

// A text that is no number gets its own message; when notANumberMessage returns none, the number
// was readable and the range is what remains to explain.
std::string CalibrationViewController::invalidTextMessage(const std::string& text) const {
    return typednumber::notANumberMessage(numberFormatter, text)
        .value_or(ui::localized("Choose value between 380 and 480."));
}

void CalibrationViewController::showInvalidTextMessage(const std::string& text) {
    showStatusMessageWithText(invalidTextMessage(text));
}

void CalibrationViewController::resetButtonTap() {
    // Editing ends first, so textFieldDidEndEditing deals with the typed text before the default
    // goes in. Done later, it would judge the default instead. A "Kept" message it raises is faded
    // out by the last step.
    ui::endEditing(*view());
    frequencyTextField->setText(numberFormatter.format(kDefault));
    writeCalibration(kDefault);
    // Taken from userChoices, not from kDefault, so a refused reset leaves the stepper on the
    // stored value.
    frequencyStepper->setValue(userChoices.calibration);
    clearStatusMessage();
}

void CalibrationViewController::checkInputStatus() {
    if (frequencyIsValid(frequencyTextField->text()))
        clearStatusMessage();
    else
        showInvalidTextMessage(frequencyTextField->text());
}

void CalibrationViewController::showStatusMessageWithText(const std::string& text) {
    statusLabel->setText(text);
    statusLabel->setAdjustsFontSizeToFitWidth(true);
    // The animation holds the label itself and not this controller, so the label exists for as
    // long as the block does.
    auto label = statusLabel;
    ui::animate(kMessageFade, [label] { label->setAlpha(1.0); });
}

// Changes the opacity alone; the old text stays in the label until the next message replaces it.
void CalibrationViewController::clearStatusMessage() {
    auto label = statusLabel;
    ui::animate(kMessageFade, [label] { label->setAlpha(0.0); });
}

void CalibrationViewController::touchesBegan(ui::Point) {
    ui::endEditing(*view());
}
