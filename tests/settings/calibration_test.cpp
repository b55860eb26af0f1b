// The concert-A calibration screen: what a text must be to be accepted (in a point and a comma
// locale), every valid keystroke written at once with the pitch tables rebuilt, the yellow message
// for the rest, the stepper's whole hertz and its ends, "Reset", a refused write, and the keyboard
// going away at a touch outside the field; on every window class the field stays above the
// keyboard while it is typed into, and the screen comes back as it was when the keyboard goes.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cstring>
#include <memory>
#include <string>

#include "dudir/frequency_and_pitch.h"
#include "settings/calibration_view_controller.h"
#include "settings/settings_screens.h"
#include "tests/settings/installed_settings_fixture.h"

using settingstest::InstalledSettingsTest;
using settingstest::SettingsTest;

namespace {

const char* kMessage = "Choose value between 380 and 480.";
const char* kNotANumber = "Not a number: use “.” for decimals.";

class Calibration : public InstalledSettingsTest {
  protected:
    // Settings & More, then its "Concert A" row.
    CalibrationViewController& open() {
        presentSettings();
        EXPECT_TRUE(tapRow(*more().tableView, {0, 1}));
        auto* screen = dynamic_cast<CalibrationViewController*>(top());
        EXPECT_NE(screen, nullptr) << (top() ? top()->className() : "nothing");
        return *screen;
    }
    // A tap on the field, everything selected (unless `append`), then the text key by key.
    void type(CalibrationViewController& c, const std::string& keys, bool append = false) {
        ui::TextField& f = *c.frequencyTextField;
        if (!f.isFirstResponder()) window().tap(f.convertPointTo({f.bounds().midX(), f.bounds().midY()}, nullptr));
        if (!append) window().pressKey("SelectAll");
        for (char k : keys) window().insertText(std::string(1, k));
        run(0.5);
    }
    double stored() { return model().getUserChoices().calibration; }
    double tableA4() { return pitches_->pitchesEqualTemperamentAlternativeBaseFreq()[48].frequency; }
    bool messageShown(CalibrationViewController& c) {
        return c.statusLabel->alpha() == 1.0 && c.statusLabel->text() == kMessage;
    }

};

}  // namespace

TEST_F(Calibration, TextsAreValidOnlyAsNumbersFrom380To480InTheLocale) {
    auto& c = open();
    struct Row {
        const char* locale;
        const char* text;
        bool valid;
    } rows[] = {
        {"C", "380", true},     {"C", "480", true},     {"C", "379.5", false}, {"C", "480.5", false},
        {"C", "", false},       {"C", "abc", false},    {"C", "nan", false},   {"C", "NaN", false},
        {"C", "inf", false},    {"C", "441.5", true},   {"C", " 441.5 ", true},
        {"C", "4.4e2", true},  // the one strict reader of typed numbers, as in the temperament editor
        {"C", "0x1B8", false},  {"C", "440,5", false},  {"C", "440.", true},   {"C", "-440", false},
        {"de_DE", "440,5", true}, {"de_DE", "380", true}, {"de_DE", "480,5", false},
        {"de_DE", "440.5", true},  // the point reads as the decimal point too, never as grouping
        {"de_DE", "4.405", false}, {"de_DE", "440,5.5", false}, {"de_DE", "440,000", true}, {"de_DE", "NaN", false},
    };
    for (const Row& r : rows) {
        c.setNumberFormatter(ui::NumberFormatter(6, r.locale));
        EXPECT_EQ(c.frequencyIsValid(r.text), r.valid) << r.locale << " \"" << r.text << "\"";
    }
    c.setNumberFormatter(ui::NumberFormatter(6, "de_DE"));
    EXPECT_EQ(c.numberFormatter.parse("440,5"), std::optional<double>(440.5));
    EXPECT_EQ(c.numberFormatter.parse("440.5"), std::optional<double>(440.5));
    EXPECT_EQ(c.numberFormatter.format(440.0), "440,000");
}

TEST_F(Calibration, LayoutAndFirstShowing) {
    model().updateUserChoicesWithCalibration(441.5);
    auto& c = open();
    run(0.5);
    EXPECT_EQ(c.title(), "Calibration");
    EXPECT_EQ(c.topLabel->text(), "CONCERT A");
    EXPECT_EQ(c.pitchLabel->text(), "A4 =");
    EXPECT_EQ(c.frequencyTextField->text(), "441.500");
    EXPECT_EQ(c.frequencyTextField->frame(), ui::Rect(50, 11, 80, 40));
    EXPECT_EQ(c.frequencyTextField->keyboardType(), ui::KeyboardType::DecimalPad);
    EXPECT_EQ(c.frequencyStepper->value(), 441.5);
    EXPECT_EQ(c.frequencyStepper->minimumValue(), 380.0);
    EXPECT_EQ(c.frequencyStepper->maximumValue(), 480.0);
    EXPECT_EQ(c.resetButton->frame().x(), c.containerView->bounds().width() - 110);
    EXPECT_EQ(c.resetButton->currentTitle(), "Reset");
    EXPECT_EQ(c.statusLabel->alpha(), 0.0);  // hidden from the start
    // The hub's "Done" is on the screen, as on every screen of the stack.
    ASSERT_TRUE(c.navigationItem().rightBarButtonItem);
}

// A stored concert A outside the range (a damaged or hand-edited catalogue) opens as the 440 Hz the
// tuner uses; nothing is written until the user chooses.
TEST_F(Calibration, AStoredValueOutsideTheRangeShowsTheConcertAInUse) {
    for (const char* sql : {"1e308", "'abc'", "NULL", "1000"}) {
        SCOPED_TRACE(sql);
        ASSERT_TRUE(db().executeUpdate(std::string("UPDATE UserChoices SET Calibration = ") + sql));
        const auto stored = db().stringForQuery("SELECT quote(Calibration) FROM UserChoices");
        auto& c = open();
        run(0.5);
        EXPECT_EQ(c.frequencyTextField->text(), "440.000");
        EXPECT_EQ(c.frequencyStepper->value(), 440.0);
        EXPECT_EQ(c.statusLabel->alpha(), 0.0);
        EXPECT_EQ(db().stringForQuery("SELECT quote(Calibration) FROM UserChoices"), stored);
    }
}

TEST_F(Calibration, EveryValidKeystrokeIsWrittenAndRebuildsThePitchTables) {
    auto& c = open();
    type(c, "4");
    EXPECT_TRUE(messageShown(c));
    EXPECT_EQ(stored(), 440.0);
    type(c, "4", true);
    EXPECT_EQ(c.frequencyTextField->text(), "44");  // the partial number stays, with the message
    EXPECT_TRUE(messageShown(c));
    EXPECT_EQ(stored(), 440.0);
    type(c, "1", true);
    EXPECT_EQ(c.frequencyTextField->text(), "441");
    EXPECT_EQ(stored(), 441.0);
    EXPECT_NEAR(tableA4(), 441.0, 1e-3);
    EXPECT_EQ(c.frequencyStepper->value(), 441.0);
    EXPECT_EQ(c.statusLabel->alpha(), 0.0);
    // A valid longer text is written at each key too.
    type(c, ".5", true);
    EXPECT_EQ(stored(), 441.5);
    EXPECT_NEAR(tableA4(), 441.5, 1e-3);
    // Clearing the field shows the message and keeps the last value.
    window().pressKey("SelectAll");
    window().pressKey("Backspace");
    run(0.5);
    EXPECT_TRUE(messageShown(c));
    EXPECT_EQ(stored(), 441.5);
    // A paste that reads as not-a-number is refused, and the message says so.
    window().insertText("NaN");
    run(0.5);
    EXPECT_EQ(c.statusLabel->alpha(), 1.0);
    EXPECT_EQ(c.statusLabel->text(), kNotANumber);
    EXPECT_EQ(stored(), 441.5);
}

// A click on the field selects what it shows, so what is typed replaces it: 432 typed after a click
// is 432, not 440.000432. A click in the field while it is edited puts the caret where it was
// clicked: after the text, at its end.
TEST_F(Calibration, AValueTypedAfterAClickReplacesTheOneShown) {
    auto& c = open();
    ui::TextField& f = *c.frequencyTextField;
    ASSERT_EQ(f.text(), "440.000");
    const ui::Point middle = f.convertPointTo({f.bounds().midX(), f.bounds().midY()}, nullptr);
    window().tap(middle);
    ASSERT_TRUE(f.isFirstResponder());
    EXPECT_TRUE(f.allSelected());
    for (char k : std::string("432")) window().insertText(std::string(1, k));
    run(0.5);
    EXPECT_EQ(f.text(), "432");
    EXPECT_EQ(stored(), 432.0);
    EXPECT_NEAR(tableA4(), 432.0, 1e-3);
    EXPECT_EQ(c.frequencyStepper->value(), 432.0);
    window().tap(f.convertPointTo({f.bounds().maxX() - 3, f.bounds().midY()}, nullptr));
    EXPECT_FALSE(f.allSelected());
    EXPECT_EQ(f.cursor(), 3u);
    window().insertText(".5");
    run(0.5);
    EXPECT_EQ(f.text(), "432.5");
    EXPECT_EQ(stored(), 432.5);
    // Editing ends: the field keeps the value stored, as typed.
    window().resignFirstResponder();
    run(0.5);
    EXPECT_EQ(f.text(), "432.5");
    EXPECT_EQ(stored(), 432.5);
    // The next click selects everything again; Backspace then empties the field.
    window().tap(middle);
    window().pressKey("Backspace");
    EXPECT_EQ(f.text(), "");
}

// 445 typed, a click between the two 4s, then 9: the 9 goes where the click put the caret (it went
// to the end, 4459). Across the field, clicks reach every place between the digits, in order.
TEST_F(Calibration, AClickBetweenDigitsPutsTheCaretThere) {
    auto& c = open();
    ui::TextField& f = *c.frequencyTextField;
    type(c, "445");
    ASSERT_EQ(f.text(), "445");
    std::vector<std::size_t> places;
    double betweenTheFours = -1;
    for (double x = 0.5; x < f.bounds().width(); x += 1) {
        window().tap(f.convertPointTo({x, f.bounds().midY()}, nullptr));
        ASSERT_FALSE(f.allSelected());
        if (places.empty() || places.back() != f.cursor()) places.push_back(f.cursor());
        if (f.cursor() == 1 && betweenTheFours < 0) betweenTheFours = x;
    }
    EXPECT_EQ(places, (std::vector<std::size_t>{0, 1, 2, 3}));
    ASSERT_GE(betweenTheFours, 0);
    window().tap(f.convertPointTo({betweenTheFours, f.bounds().midY()}, nullptr));
    window().insertText("9");
    EXPECT_EQ(f.text(), "4945");
    EXPECT_EQ(f.cursor(), 2u);
}

// When editing ends, the field shows what is stored: a text that is no value (a partial number, a
// number out of range, a comma where the locale writes a point) gives way to the value in use, and
// the message says that this value was kept and what was wrong, never a range beside a value that is
// in it. In a comma locale the comma is the separator and is kept.
TEST_F(Calibration, WhenEditingEndsTheFieldShowsWhatIsStored) {
    struct Case {
        const char* locale;
        const char* typed;
        double stored;
        const char* shown;
        const char* message;  // nullptr: none
    } cases[] = {
        {"C", "440,5", 440.0, "440.000",
         "Kept 440.000. Not a number: use “.” for decimals."},  // "440" on the way
        {"C", "441,5", 441.0, "441.000", "Kept 441.000. Not a number: use “.” for decimals."},
        {"C", "45", 440.0, "440.000", "Kept 440.000. Choose value between 380 and 480."},
        {"C", "441.25", 441.25, "441.25", nullptr},
        {"de_DE", "440,5", 440.5, "440,5", nullptr},
        {"de_DE", "440.5", 440.5, "440,500", nullptr},  // the screen writes the locale's separator
        {"de_DE", "4,4", 440.0, "440,000", "Kept 440,000. Choose value between 380 and 480."},
        {"de_DE", "440,5,", 440.5, "440,500", "Kept 440,500. Not a number: use “,” for decimals."},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.locale) + " \"" + k.typed + "\"");
        model().updateUserChoicesWithCalibration(440);
        pitches_->updatePitchesEqualTemperamentWithA440Freq(440);
        auto& c = open();
        c.setNumberFormatter(ui::NumberFormatter(6, k.locale));
        type(c, k.typed);
        window().resignFirstResponder();
        run(0.5);
        EXPECT_EQ(stored(), k.stored);
        EXPECT_NEAR(tableA4(), k.stored, 1e-3);
        EXPECT_EQ(c.frequencyTextField->text(), k.shown);
        EXPECT_EQ(c.numberFormatter.parse(c.frequencyTextField->text()), std::optional<double>(k.stored));
        EXPECT_EQ(c.frequencyStepper->value(), k.stored);
        if (k.message) {
            EXPECT_EQ(c.statusLabel->alpha(), 1.0);
            EXPECT_EQ(c.statusLabel->text(), k.message);
        } else {
            EXPECT_EQ(c.statusLabel->alpha(), 0.0);
        }
    }
}

TEST_F(Calibration, StepperWritesWholeHertzAndStopsAtItsEnds) {
    auto& c = open();
    type(c, "441.5");
    ASSERT_EQ(stored(), 441.5);
    EXPECT_TRUE(c.frequencyStepper->increment());
    EXPECT_EQ(stored(), 442.0);  // 442.5 truncated
    EXPECT_EQ(c.frequencyTextField->text(), "442.000");
    EXPECT_NEAR(tableA4(), 442.0, 1e-3);

    type(c, "480");
    EXPECT_FALSE(c.frequencyStepper->increment());
    EXPECT_EQ(stored(), 480.0);
    type(c, "380");
    EXPECT_FALSE(c.frequencyStepper->decrement());
    EXPECT_EQ(stored(), 380.0);
    // The stepper after an invalid text: its value is written and the message goes.
    type(c, "12");
    EXPECT_TRUE(messageShown(c));
    EXPECT_TRUE(c.frequencyStepper->increment());
    run(0.5);
    EXPECT_EQ(stored(), 381.0);
    EXPECT_EQ(c.statusLabel->alpha(), 0.0);
}

TEST_F(Calibration, ResetFromAnInvalidTextWrites440AndHidesTheMessage) {
    auto& c = open();
    type(c, "99");
    ASSERT_TRUE(messageShown(c));
    ASSERT_TRUE(window().isKeyboardVisible());
    ui::Rect r = c.resetButton->bounds();
    EXPECT_TRUE(window().tap(c.resetButton->convertPointTo({r.midX(), r.midY()}, nullptr)));
    run(0.5);
    EXPECT_EQ(c.frequencyTextField->text(), "440.000");
    EXPECT_EQ(stored(), 440.0);
    EXPECT_EQ(c.frequencyStepper->value(), 440.0);
    EXPECT_NEAR(tableA4(), 440.0, 1e-3);
    EXPECT_EQ(c.statusLabel->alpha(), 0.0);
    EXPECT_FALSE(window().isKeyboardVisible());
    // The database holds it as a plain number.
    EXPECT_DOUBLE_EQ(db().doubleForQuery("SELECT Calibration FROM UserChoices"), 440.0);
}

TEST_F(Calibration, CommaLocaleShowsAndReadsTheComma) {
    auto& c = open();
    c.setNumberFormatter(ui::NumberFormatter(6, "de_DE"));
    type(c, "440,5");
    EXPECT_EQ(stored(), 440.5);
    EXPECT_NEAR(tableA4(), 440.5, 1e-3);
    EXPECT_TRUE(c.frequencyStepper->increment());
    EXPECT_EQ(c.frequencyTextField->text(), "441,000");
    EXPECT_EQ(stored(), 441.0);
}

TEST_F(Calibration, ARefusedWriteIsReportedAndTheTablesFollowTheDatabase) {
    auto& c = open();
    refuseUpdatesOf("UserChoices");
    type(c, "450");
    ASSERT_FALSE(savingAlerts.empty());
    EXPECT_EQ(savingAlerts[0].title, "Error saving");
    EXPECT_NE(savingAlerts[0].message.find("uucwt8a"), std::string::npos) << savingAlerts[0].message;
    EXPECT_EQ(stored(), 440.0);
    EXPECT_NEAR(tableA4(), 440.0, 1e-3);  // not 450: the tuner measures with what is stored
}

// A home that cannot be written: whichever way a value was given (typed, "+", "-", "Reset"), the
// field and the stepper show what is stored, which is what the tuner measures with.
TEST_F(Calibration, AfterARefusedWriteTheFieldShowsWhatIsStored) {
    model().updateUserChoicesWithCalibration(443);
    auto& c = open();
    refuseUpdatesOf("UserChoices");
    auto shows = [&](const char* how) {
        SCOPED_TRACE(how);
        EXPECT_EQ(stored(), 443.0);
        EXPECT_NEAR(tableA4(), 443.0, 1e-3);
        EXPECT_EQ(c.frequencyTextField->text(), "443.000");
        EXPECT_EQ(c.frequencyStepper->value(), 443.0);
        EXPECT_EQ(c.statusLabel->alpha(), 0.0);
    };
    EXPECT_TRUE(c.frequencyStepper->increment());
    run(0.5);
    shows("+");
    EXPECT_TRUE(c.frequencyStepper->decrement());
    run(0.5);
    shows("-");
    type(c, "445");
    shows("typed");
    // A text that is no value yet stays as typed, with the message, until it is one.
    type(c, "44");
    EXPECT_EQ(c.frequencyTextField->text(), "44");
    EXPECT_TRUE(messageShown(c));
    type(c, "1", true);
    shows("typed on");
    c.resetButtonTap();
    run(0.5);
    shows("Reset");
    EXPECT_FALSE(savingAlerts.empty());
}

TEST_F(Calibration, ATouchOutsideTheFieldEndsEditing) {
    auto& c = open();
    type(c, "44");
    ASSERT_TRUE(c.frequencyTextField->isFirstResponder());
    EXPECT_TRUE(window().tap(c.view()->convertPointTo({300, 250}, nullptr)));
    run(0.5);
    EXPECT_FALSE(c.frequencyTextField->isFirstResponder());
    EXPECT_FALSE(window().isKeyboardVisible());
    keepSnapshot("calibration-after-touch.png");
}

namespace {

// The same screen on each window class: on the compact phones the keyboard would cover the field.
class CalibrationOnDevice : public Calibration, public testing::WithParamInterface<const char*> {
  protected:
    const char* deviceName() const override { return GetParam(); }
    static ui::Rect inWindow(const ui::View& v) {
        const ui::Rect b = v.bounds();
        const ui::Point a = v.convertPointTo({b.x(), b.y()}, nullptr);
        const ui::Point z = v.convertPointTo({b.maxX(), b.maxY()}, nullptr);
        return {a.x, a.y, z.x - a.x, z.y - a.y};
    }
};

}  // namespace

TEST_P(CalibrationOnDevice, TheFieldStaysAboveTheKeyboardWhileTypingAndTheScreenComesBackAfter) {
    window().setKeyboardHeight(ui::Window::deviceKeyboardHeight());  // the device's on-screen keyboard
    auto& c = open();
    const bool pad = ui::currentDevice().idiom == ui::Idiom::Pad;
    const ui::Rect fieldBefore = inWindow(*c.frequencyTextField);
    const auto before = window().snapshot(2);
    const double barBottom = inWindow(nav_->navigationBar()).maxY();

    type(c, "445");
    ASSERT_TRUE(window().isKeyboardVisible());
    EXPECT_EQ(stored(), 445.0);  // the typed text reached the field
    EXPECT_EQ(c.frequencyTextField->text(), "445");
    const ui::Rect field = inWindow(*c.frequencyTextField);
    const double keyboardTop = window().keyboardFrame().y();
    EXPECT_LE(field.maxY(), keyboardTop) << GetParam();
    EXPECT_GE(field.y(), barBottom) << GetParam();
    EXPECT_EQ(inWindow(nav_->navigationBar()).maxY(), barBottom);  // the bar stays where it is
    keepSnapshot(std::string("calibration-typing-") + GetParam() + ".png");
    if (pad) {
        EXPECT_EQ(window().contentRaise(), 0.0);
        EXPECT_EQ(field, fieldBefore);
    } else {
        EXPECT_GT(window().contentRaise(), 0.0);
        EXPECT_LE(window().contentRaise(), fieldBefore.maxY() - keyboardTop + 8 + 1e-9);
    }
    // Touches follow what is drawn: the field, and the stepper and "Reset" where they show.
    for (const ui::View* v : {static_cast<const ui::View*>(c.frequencyTextField.get()),
                              static_cast<const ui::View*>(c.frequencyStepper.get()),
                              static_cast<const ui::View*>(c.resetButton.get())}) {
        const ui::Rect r = inWindow(*v);
        const ui::Point mid{r.midX(), r.midY()};
        if (mid.y <= barBottom || mid.y >= keyboardTop) continue;
        ui::View* hit = window().contentView().hitTest(mid);
        EXPECT_TRUE(hit && (hit == v || hit->isDescendantOf(v))) << GetParam() << " " << v->className();
    }
    // Typed again through a tap where the field now shows.
    window().tap({field.midX(), field.midY()});
    window().pressKey("SelectAll");
    for (char k : std::string("440.000")) window().insertText(std::string(1, k));
    run(0.5);
    EXPECT_EQ(stored(), 440.0);

    window().resignFirstResponder();
    run(0.5);
    EXPECT_FALSE(window().isKeyboardVisible());
    EXPECT_EQ(window().contentRaise(), 0.0);
    EXPECT_EQ(inWindow(*c.frequencyTextField), fieldBefore);
    EXPECT_TRUE(samePixels(*before, *window().snapshot(2))) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(WindowClasses, CalibrationOnDevice, testing::Values("iphone35", "iphone", "ipad"),
                         [](const testing::TestParamInfo<const char*>& i) { return std::string(i.param); });
