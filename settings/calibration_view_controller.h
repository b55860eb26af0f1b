#pragma once
// CalibrationViewController: "Calibration", concert A (the A4 every note is computed from) between
// 380 and 480 Hz, set by a stepper in whole hertz, by typing, or back to 440 Hz by "Reset". Every
// accepted value is written at once and the pitch tables are rebuilt from what the database then
// holds, so the tuner screens use it as soon as they show again. A typed text that is no number in
// the range shows "Choose value between 380 and 480." in yellow (a text that is no number at all
// says so, naming the decimal separator) and writes nothing; the text stays so that a number can be
// typed to its end. When editing ends the field shows what is stored. A write the database refuses
// leaves the field and the stepper showing the value stored. A touch outside the field takes the
// keyboard away.
//
// Numbers are shown in the user's locale (440.000, or 440,000 where the comma is the decimal
// separator) and read with its decimal separator or a point, as the temperament editor reads them.
#include <memory>
#include <optional>
#include <string>

#include "dudir/catalogue_records.h"
#include "platform/ui/control.h"
#include "platform/ui/label.h"
#include "platform/ui/text_field.h"
#include "platform/ui/text_services.h"
#include "platform/ui/view_controller.h"

class CalibrationViewController : public ui::ViewController {
  public:
    static constexpr double kMinimum = 380.0;
    static constexpr double kMaximum = 480.0;
    static constexpr double kDefault = 440.0;
    static constexpr double kMessageFade = 0.25;

    const char* className() const override { return "CalibrationViewController"; }
    void init() override;
    void viewDidLoad() override;
    void touchesBegan(ui::Point p) override;

    void doInit();
    void addUIComponents();
    void frequencyStepperValueChanged();
    void resetButtonTap();
    // The field's delegate: writes the text the change would make when it is valid; always lets
    // the change through.
    bool shouldChangeCharacters(ui::TextField& field, ui::TextRange range, const std::string& replacement);
    bool frequencyIsValid(const std::string& text) const;
    // Editing ended: a text other than the stored value is replaced by the stored value.
    void textFieldDidEndEditing(ui::TextField& field);
    void checkInputStatus();
    void showStatusMessageWithText(const std::string& text);
    void clearStatusMessage();

    // A formatter of another locale than the user's (tests, and a locale change while shown).
    void setNumberFormatter(const ui::NumberFormatter& formatter) { numberFormatter = formatter; }

    ui::NumberFormatter numberFormatter{6};
    UserChoices userChoices;
    std::shared_ptr<ui::Label> topLabel, pitchLabel, statusLabel;
    std::shared_ptr<ui::View> containerView;
    std::shared_ptr<ui::TextField> frequencyTextField;
    std::shared_ptr<ui::Stepper> frequencyStepper;
    std::shared_ptr<ui::Button> resetButton;

  private:
    std::optional<double> parsedValidFrequency(const std::string& text) const;
    // The yellow message for a text that is no valid value: out of range, or no number at all.
    std::string invalidTextMessage(const std::string& text) const;
    void showInvalidTextMessage(const std::string& text);
    // The database write, the pitch tables rebuilt from the calibration read back, the re-read.
    // False when the database kept another value: the field and the stepper then show that one.
    bool writeCalibration(double frequency);
    // The field and the stepper show the calibration in use.
    void showStoredCalibration();
};
