// The user's own temperaments: the list (choosing, editing mode, delete by control and by swipe,
// the temperament in use deleted), the editor (a new one, an existing one, the offset checks and
// their alert, formatting, Duplicate, a save the database refuses, the keyboard's insets, pulling
// down to end editing, Return to the next field) and the pitch tables following what is chosen
// and saved.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dudir/frequency_and_pitch.h"
#include "platform/foundation/decimal.h"
#include "settings/calibration_view_controller.h"
#include "settings/settings_screens.h"
#include "settings/temperament_view_controllers.h"
#include "settings/user_temperament_view_controller.h"
#include "tests/settings/installed_settings_fixture.h"

using settingstest::InstalledSettingsTest;
using settingstest::SettingsTest;
using ui::IndexPath;
using Accessory = ui::TableViewCellAccessoryType;
using Editor = UserTemperamentDetailViewController;

namespace {

// Puts LC_ALL back as it was: the tests set it as the application finds it, in the environment.
struct LocaleGuard {
    std::optional<std::string> saved;
    LocaleGuard() {
        if (const char* v = std::getenv("LC_ALL")) saved = v;
    }
    ~LocaleGuard() {
        if (saved)
            setenv("LC_ALL", saved->c_str(), 1);
        else
            unsetenv("LC_ALL");
    }
};

class UserTemperaments : public InstalledSettingsTest {
  protected:
    std::int64_t add(const std::string& name, const std::string& e = "0") {
        Temperament t;
        t.temperamentID = -1;
        t.name = name;
        t.temperamentFamilyID = 1;
        t.A = t.As = t.B = t.C = t.Cs = t.D = t.Ds = t.F = t.Fs = t.G = t.Gs = "0";
        t.E = e;
        return model().insertNewTemperament(t);
    }
    // Settings & More -> Temperaments -> the user's temperaments.
    UserTemperamentViewController& openList() {
        presentSettings();
        EXPECT_TRUE(tapRow(*more().tableView, {0, 2}));
        auto* hub = dynamic_cast<TemperamentsViewController*>(top());
        EXPECT_NE(hub, nullptr);
        EXPECT_TRUE(tapRow(*hub->tableView, {3, 0}));
        auto* list = dynamic_cast<UserTemperamentViewController*>(top());
        EXPECT_NE(list, nullptr) << (top() ? top()->className() : "nothing");
        return *list;
    }
    bool tapBarItem(const char* name) {
        const bool hit = window().tapView(name);
        run(1);
        return hit;
    }
    // The list in editing mode, then the row of `name` opened in the editor.
    Editor& openEditor(UserTemperamentViewController& list, const std::string& name) {
        if (!list.tableView->isEditing()) {
            EXPECT_TRUE(tapBarItem("nav.right"));
        }
        int row = rowOf(list, name);
        EXPECT_GE(row, 0) << name;
        EXPECT_TRUE(tapRow(*list.tableView, {0, row}));
        return editor();
    }
    Editor& editor() {
        auto* e = dynamic_cast<Editor*>(top());
        EXPECT_NE(e, nullptr) << (top() ? top()->className() : "nothing");
        return *e;
    }
    int rowOf(UserTemperamentViewController& list, const std::string& name) {
        for (int r = 0; r < list.tableView->numberOfRows(0); ++r)
            if (cell(*list.tableView, {0, r})->textLabel().text() == name) return r;
        return -1;
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& t : model().getUserTemperaments()) out.push_back(t.name.value_or(""));
        return out;
    }
    std::string item(bool right) {
        auto* vc = top();
        auto& i = right ? vc->navigationItem().rightBarButtonItem : vc->navigationItem().leftBarButtonItem;
        return i ? i->title() : "<none>";
    }
    void typeInto(ui::TextField& f, const std::string& text) {
        f.becomeFirstResponder();
        window().pressKey("SelectAll");
        window().insertText(text);
    }
    // The cents the tuner reads for E4 played `cents` away from equal temperament.
    float readE4(double cents) {
        float error = 999;
        const double hz = 440.0 * std::pow(2.0, -5.0 / 12.0) * std::pow(2.0, cents / 1200.0);
        PitchEntry e = pitches_->closestPitchForFrequency(static_cast<float>(hz), &error);
        EXPECT_EQ(e.noteLetter + std::to_string(e.octave), "E4");
        return error;
    }

};

}  // namespace

TEST_F(UserTemperaments, ListChoosesOutsideEditingAndOpensTheEditorInside) {
    const std::int64_t low = add("Low E", "-14");
    add("Other");
    auto& list = openList();
    EXPECT_EQ(list.title(), "User Temperaments");
    EXPECT_EQ(item(true), "Edit");
    EXPECT_EQ(item(false), "<none>");
    const int row = rowOf(list, "Low E");
    ASSERT_GE(row, 0);
    EXPECT_EQ(cell(*list.tableView, {0, row})->tag(), low);
    EXPECT_EQ(cell(*list.tableView, {0, row})->accessoryType(), Accessory::None);

    EXPECT_NEAR(readE4(-14), -14.0, 0.05);
    ASSERT_TRUE(tapRow(*list.tableView, {0, row}));
    EXPECT_EQ(model().getUserChoices().temperamentID, low);
    EXPECT_EQ(cell(*list.tableView, {0, row})->accessoryType(), Accessory::Checkmark);
    EXPECT_NEAR(readE4(-14), 0.0, 0.05);  // the tables follow at once
    EXPECT_EQ(top(), &list);

    ASSERT_TRUE(tapBarItem("nav.right"));  // Edit
    EXPECT_TRUE(list.tableView->isEditing());
    EXPECT_EQ(item(true), "Add");
    EXPECT_EQ(item(false), "Done");
    EXPECT_EQ(cell(*list.tableView, {0, row})->currentAccessoryType(), Accessory::DisclosureIndicator);
    ASSERT_TRUE(tapRow(*list.tableView, {0, row}));
    auto& e = editor();
    EXPECT_EQ(e.temperamentID, low);
    EXPECT_EQ(e.title(), "Low E");
    EXPECT_EQ(e.temperamentNameTextField->text(), "Low E");
    EXPECT_EQ(e.arrayOfNoteTextFields[7]->text(), "-14.00");
    EXPECT_EQ(item(true), "Done");
    EXPECT_EQ(item(false), "Duplicate");
    EXPECT_EQ(nav_->delegate().get(), static_cast<ui::NavigationControllerDelegate*>(&e));
    // Back on the list: still editing, the list takes the delegate back; its "Done" leaves editing.
    ASSERT_TRUE(tapBarItem("nav.right"));
    EXPECT_EQ(top(), &list);
    EXPECT_EQ(nav_->delegate().get(), static_cast<ui::NavigationControllerDelegate*>(&list));
    EXPECT_TRUE(list.tableView->isEditing());
    ASSERT_TRUE(tapBarItem("nav.left"));
    EXPECT_FALSE(list.tableView->isEditing());
    EXPECT_EQ(item(true), "Edit");
}

TEST_F(UserTemperaments, ANewTemperamentIsAddedOrAbandoned) {
    auto& list = openList();
    ASSERT_TRUE(tapBarItem("nav.right"));  // Edit
    ASSERT_TRUE(tapBarItem("nav.right"));  // Add
    auto& e = editor();
    EXPECT_EQ(e.temperamentID, -1);
    EXPECT_EQ(e.title(), "Add new temperament");
    EXPECT_EQ(e.temperamentNameTextField->text(), "");
    EXPECT_TRUE(e.temperamentNameTextField->isFirstResponder());
    ASSERT_EQ(e.arrayOfNoteTextFields.size(), 12u);
    for (auto& f : e.arrayOfNoteTextFields) EXPECT_EQ(f->text(), "0.00");
    EXPECT_EQ(e.arrayOfNoteNames[1], "A♯ (2)");
    EXPECT_EQ(e.arrayOfNoteNames[11], "G♯ (12)");
    EXPECT_EQ(e.scrollView->contentSize(), ui::Size(e.scrollView->contentSize().width, 706));
    EXPECT_EQ(item(false), "Cancel");
    keepSnapshot("user-temperament-new-iphone.png");
    window().insertText("Bob's \"quoted\" tuning");
    typeInto(*e.arrayOfNoteTextFields[3], "7");
    ASSERT_TRUE(tapBarItem("nav.right"));  // Done
    EXPECT_EQ(top(), &list);
    EXPECT_TRUE(list.tableView->isEditing());
    const int row = rowOf(list, "Bob's \"quoted\" tuning");
    ASSERT_GE(row, 0);
    Temperament saved = model().getTemperamentByTemperamentID(cell(*list.tableView, {0, row})->tag());
    EXPECT_EQ(saved.temperamentFamilyID, 1);
    EXPECT_EQ(saved.C, std::optional<std::string>("7.00"));
    EXPECT_EQ(saved.A, std::optional<std::string>("0.00"));

    const auto before = names();
    ASSERT_TRUE(tapBarItem("nav.right"));  // Add
    window().insertText("Never saved");
    ASSERT_TRUE(tapBarItem("nav.left"));  // Cancel
    EXPECT_EQ(top(), &list);
    EXPECT_EQ(names(), before);
}

// Offsets typed as a person types them: a click on a field showing "0.00", the number, Return to
// the next field, the next number. Each replaces the "0.00" it was typed over, and the temperament
// saved holds what the fields show.
TEST_F(UserTemperaments, OffsetsTypedAfterAClickOrAReturnReplaceTheZero) {
    auto& list = openList();
    ASSERT_TRUE(tapBarItem("nav.right"));  // Edit
    ASSERT_TRUE(tapBarItem("nav.right"));  // Add
    auto& e = editor();
    e.setNumberFormatter(ui::NumberFormatter(6, "C"));
    window().insertText("Typed");
    ui::TextField& a = *e.arrayOfNoteTextFields[0];
    e.scrollView->scrollRectToVisible(a.superview()->frame(), false);
    window().tap(a.convertPointTo({a.bounds().midX(), a.bounds().midY()}, nullptr));
    run(0.5);
    ASSERT_TRUE(a.isFirstResponder());
    window().insertText("1");
    window().insertText("0");
    EXPECT_EQ(a.text(), "10");
    window().pressKey("Return");  // on to A♯, its text selected
    EXPECT_EQ(a.text(), "10.00");
    ASSERT_TRUE(e.arrayOfNoteTextFields[1]->isFirstResponder());
    window().insertText("-");
    window().insertText("5");
    window().pressKey("Return");
    EXPECT_EQ(e.arrayOfNoteTextFields[1]->text(), "-5.00");
    const std::int64_t before = static_cast<std::int64_t>(names().size());
    ASSERT_TRUE(tapBarItem("nav.right"));  // Done
    EXPECT_EQ(top(), &list);
    ASSERT_EQ(static_cast<std::int64_t>(names().size()), before + 1);
    const int row = rowOf(list, "Typed");
    ASSERT_GE(row, 0);
    Temperament saved = model().getTemperamentByTemperamentID(cell(*list.tableView, {0, row})->tag());
    EXPECT_EQ(saved.A, std::optional<std::string>("10.00"));
    EXPECT_EQ(saved.As, std::optional<std::string>("-5.00"));
    EXPECT_EQ(saved.B, std::optional<std::string>("0.00"));
}

TEST_F(UserTemperaments, OffsetsOutsideASemitoneRaiseTheAlertAndFocusTheFirstBadField) {
    const std::int64_t id = add("Checked");
    auto& list = openList();
    auto& e = openEditor(list, "Checked");
    e.setNumberFormatter(ui::NumberFormatter(6, "C"));  // a point locale, whatever the machine's
    const char* range = "Offset has to be a number between 0 and ±100.";
    const char* noNumber = "Not a number: use “.” for decimals.";
    struct Row {
        std::vector<std::pair<int, const char*>> fields;  // note index, text
        bool valid;
        int focused;          // note index of the field that gets the cursor
        const char* message;  // of the alert
    } rows[] = {
        {{{0, "100"}, {1, "-100"}}, true, -1, nullptr},
        {{{4, "100.01"}}, false, 4, range},
        {{{2, "-100.5"}, {9, "500"}}, false, 2, range},  // the first in note order
        {{{6, "1e3"}}, false, 6, range},
        {{{8, "  -99.99"}, {9, ".5"}, {10, "+7"}, {11, "1e1"}}, true, -1, nullptr},
        // A text is a number as a whole or not at all: the tuner would read these as no offset.
        {{{5, "abc"}}, false, 5, noNumber},
        {{{5, "12abc"}}, false, 5, noNumber},
        {{{3, "12 abc"}}, false, 3, noNumber},
        {{{7, ""}}, false, 7, range},
        {{{7, "  "}}, false, 7, range},
        {{{4, "12,5"}}, false, 4, noNumber},  // no decimal separator in a point locale
        {{{5, "nan"}, {6, "inf"}, {7, "0x10"}}, false, 5, noNumber},  // never NaN, infinity or hex
        {{{6, "inf"}}, false, 6, noNumber},
        {{{7, "0x10"}}, false, 7, noNumber},
        {{{8, "1e999"}}, false, 8, noNumber},
        {{{8, "-"}}, false, 8, noNumber},
    };
    for (const Row& r : rows) {
        for (auto& f : e.arrayOfNoteTextFields) f->setText("0.00");
        for (auto& [n, text] : r.fields) e.arrayOfNoteTextFields[static_cast<std::size_t>(n)]->setText(text);
        ui::endEditing(*e.view());
        SCOPED_TRACE(r.fields.front().second);
        EXPECT_EQ(e.validateData(), r.valid);
        if (!r.valid) {
            auto* alert = window().currentAlert();
            ASSERT_NE(alert, nullptr);
            EXPECT_EQ(alert->title(), "Invalid Temperament");
            EXPECT_EQ(alert->message(), r.message);
            EXPECT_TRUE(e.arrayOfNoteTextFields[static_cast<std::size_t>(r.focused)]->isFirstResponder());
            window().dismissAlert(0);
        } else {
            EXPECT_EQ(window().currentAlert(), nullptr);
        }
    }
    // "Done" with a bad offset saves nothing and stays.
    for (auto& f : e.arrayOfNoteTextFields) f->setText("0.00");
    e.arrayOfNoteTextFields[0]->setText("150");
    ASSERT_TRUE(tapBarItem("nav.right"));
    EXPECT_EQ(top(), &e);
    EXPECT_EQ(model().getTemperamentByTemperamentID(id).A, std::optional<std::string>("0"));
    window().dismissAlert(0);
    // So does a text that only begins with a number, and everything typed stays in the form.
    e.arrayOfNoteTextFields[0]->setText("12abc");
    e.arrayOfNoteTextFields[1]->setText("3.5");
    ASSERT_TRUE(tapBarItem("nav.right"));
    EXPECT_EQ(top(), &e);
    ASSERT_NE(window().currentAlert(), nullptr);
    EXPECT_EQ(window().currentAlert()->title(), "Invalid Temperament");
    window().dismissAlert(0);
    EXPECT_TRUE(e.arrayOfNoteTextFields[0]->isFirstResponder());
    EXPECT_EQ(e.arrayOfNoteTextFields[0]->text(), "12abc");
    EXPECT_EQ(e.arrayOfNoteTextFields[1]->text(), "3.5");
    EXPECT_EQ(model().getTemperamentByTemperamentID(id).A, std::optional<std::string>("0"));
    EXPECT_EQ(model().getTemperamentByTemperamentID(id).As, std::optional<std::string>("0"));
    // Duplicate checks the same way and stores no copy.
    const auto before = names();
    ASSERT_TRUE(tapBarItem("nav.left"));
    EXPECT_EQ(top(), &e);
    ASSERT_NE(window().currentAlert(), nullptr);
    window().dismissAlert(0);
    EXPECT_EQ(names(), before);
    // Mended, it is saved.
    e.arrayOfNoteTextFields[0]->setText("12");
    ASSERT_TRUE(tapBarItem("nav.right"));
    EXPECT_EQ(top(), &list);
    EXPECT_EQ(model().getTemperamentByTemperamentID(id).A,
              std::optional<std::string>("12.00"));  // edited last
    EXPECT_EQ(model().getTemperamentByTemperamentID(id).As, std::optional<std::string>("3.5"));
}

// A stored offset that is no number (written before the editor refused such texts) is shown as
// what the tuner measures with: no offset.
TEST_F(UserTemperaments, AStoredOffsetThatIsNoNumberIsShownAsTheTunerReadsIt) {
    add("Old", "12abc");
    auto& list = openList();
    auto& e = openEditor(list, "Old");
    EXPECT_EQ(e.arrayOfNoteTextFields[7]->text(), "0.00");  // E
    EXPECT_FLOAT_EQ(FrequencyAndPitch::centsFromOffsetText(std::string("12abc")), 0.0f);
}

TEST_F(UserTemperaments, FieldsAreFormattedToTwoDecimalsWhenTheyReadAsNumbers) {
    add("Formats");
    auto& list = openList();
    auto& e = openEditor(list, "Formats");
    e.setNumberFormatter(ui::NumberFormatter(6, "C"));
    struct Row {
        const char* typed;
        const char* shown;
    } rows[] = {{"7", "7.00"}, {"-3.456", "-3.46"}, {"12,5", "12,5"}, {"abc", "abc"}, {"12abc", "12abc"}, {"", ""}};
    for (const Row& r : rows) {
        typeInto(*e.arrayOfNoteTextFields[2], r.typed);
        e.arrayOfNoteTextFields[3]->becomeFirstResponder();  // B ends editing
        EXPECT_EQ(e.arrayOfNoteTextFields[2]->text(), r.shown) << r.typed;
    }
}

// Decimal numbers as a person types them on the two screens that take them, in a point locale and
// a comma locale (set as the application finds it, in the environment): both read the locale's
// decimal separator and the point alike, and refuse the same texts. Each text is given as an offset
// in the editor and, after "44", as concert A on Calibration; the range messages stay as they are.
TEST_F(UserTemperaments, DecimalNumbersReadTheSameOnCalibrationAndInTheEditor) {
    add("Decimals");
    LocaleGuard guard;
    const std::optional<double> no;
    struct Row {
        const char* text;
        std::optional<double> pointLocale, commaLocale;
    } rows[] = {
        {"5.5", 5.5, 5.5},    {"5,5", no, 5.5},   {"5,25", no, 5.25},  {"5", 5.0, 5.0},   {"5.", 5.0, 5.0},
        {"5,", no, 5.0},      {"5.5.5", no, no},  {"5,5,5", no, no},   {"5.5,5", no, no}, {"5,5.5", no, no},
        {"5e0", 5.0, 5.0},    {"5x", no, no},     {"5 5", no, no},     {"", no, no},
    };
    for (const char* locale : {"C", "de_DE.UTF-8"}) {
        SCOPED_TRACE(locale);
        setenv("LC_ALL", locale, 1);
        const bool comma = std::string(locale) != "C";

        presentSettings();
        ASSERT_TRUE(tapRow(*more().tableView, {0, 1}));
        auto* c = dynamic_cast<CalibrationViewController*>(top());
        ASSERT_NE(c, nullptr);
        ui::TextField& field = *c->frequencyTextField;
        window().tap(field.convertPointTo({field.bounds().midX(), field.bounds().midY()}, nullptr));
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string("Calibration \"44") + r.text + "\"");
            model().updateUserChoicesWithCalibration(440);
            window().pressKey("SelectAll");
            window().insertText(std::string("44") + r.text);  // as one paste: one write at most
            run(0.5);
            const std::optional<double> v = comma ? r.commaLocale : r.pointLocale;
            EXPECT_DOUBLE_EQ(model().getUserChoices().calibration, v ? 440 + *v : 440.0);
            EXPECT_EQ(c->statusLabel->alpha(), v ? 0.0 : 1.0);
            if (!v) {
                // "44" alone is a number out of range; every other refused text is no number at all.
                EXPECT_EQ(c->statusLabel->text(), *r.text ? std::string("Not a number: use “") +
                                                                (comma ? "," : ".") + "” for decimals."
                                                          : std::string("Choose value between 380 and 480."));
            }
        }

        auto& e = openEditor(openList(), "Decimals");
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string("offset \"") + r.text + "\"");
            for (auto& f : e.arrayOfNoteTextFields) f->setText("0.00");
            e.arrayOfNoteTextFields[1]->setText(r.text);
            const std::optional<double> v = comma ? r.commaLocale : r.pointLocale;
            EXPECT_EQ(e.validateData(), v.has_value());
            if (v) {
                ASSERT_TRUE(e.offsetFromText(r.text).has_value());
                EXPECT_FLOAT_EQ(*e.offsetFromText(r.text), static_cast<float>(*v));
            } else {
                // As on Calibration: a text that is no number names the separator, an empty one the range.
                ASSERT_NE(window().currentAlert(), nullptr);
                EXPECT_EQ(window().currentAlert()->message(),
                          *r.text
                              ? std::string("Not a number: use “") + (comma ? "," : ".") + "” for decimals."
                              : std::string("Offset has to be a number between 0 and ±100."));
                window().dismissAlert(0);
            }
        }
        // A field read in the locale is rewritten with two decimals and its separator when editing
        // ends, whichever separator was typed...
        for (const char* typed : {"12,5", "12.5"}) {
            if (!comma && std::string(typed) == "12,5") continue;
            typeInto(*e.arrayOfNoteTextFields[2], typed);
            e.arrayOfNoteTextFields[3]->becomeFirstResponder();
            EXPECT_EQ(e.arrayOfNoteTextFields[2]->text(), comma ? "12,50" : "12.50") << typed;
        }
        // ...and stored with a point, as every stored offset, whatever the locale.
        ui::endEditing(*e.view());
        for (auto& f : e.arrayOfNoteTextFields) f->setText("0.00");
        e.arrayOfNoteTextFields[1]->setText(comma ? "-7,25" : "-7.25");
        const std::int64_t id = e.temperamentID;
        ASSERT_TRUE(tapBarItem("nav.right"));  // Done
        const auto As = model().getTemperamentByTemperamentID(id).As;
        ASSERT_TRUE(As.has_value());
        EXPECT_EQ(platform::parseStrictDecimal(*As), std::optional<double>(-7.25)) << *As;
        EXPECT_FLOAT_EQ(FrequencyAndPitch::centsFromOffsetText(As), -7.25f);
    }
}

// The editor writes its numbers as every other screen does in the locale: under de_DE the offsets
// read 12,50 beside a concert A of 440,000, under C 12.50 beside 440.000; a new temperament starts at
// 0,00 or 0.00. An offset typed with the other locale's separator is told which one to use; one out
// of range keeps the range message.
TEST_F(UserTemperaments, TheEditorWritesNumbersInTheLocaleAsTheOtherScreens) {
    LocaleGuard guard;
    {
        Temperament t;
        t.temperamentID = -1;
        t.name = "Stored";
        t.temperamentFamilyID = 1;
        t.A = "12.5";
        t.As = "3.25";
        t.B = "-7";
        t.C = t.Cs = t.D = t.Ds = t.E = t.F = t.Fs = t.G = t.Gs = "0";
        ASSERT_GT(model().insertNewTemperament(t), 0);
    }
    struct Case {
        const char* locale;
        std::vector<std::string> shown;  // A, A♯, B, C
        const char* calibration;
        const char* zero;
        const char* otherSeparator;  // an offset written with the other locale's separator
        const char* alert;
    } cases[] = {
        {"C",
         {"12.50", "3.25", "-7.00", "0.00"},
         "440.000",
         "0.00",
         "12,5",
         "Not a number: use “.” for decimals."},
        {"de_DE.UTF-8",
         {"12,50", "3,25", "-7,00", "0,00"},
         "440,000",
         "0,00",
         "12,5.5",
         "Not a number: use “,” for decimals."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        setenv("LC_ALL", c.locale, 1);
        presentSettings();
        ASSERT_TRUE(tapRow(*more().tableView, {0, 1}));
        auto* calibration = dynamic_cast<CalibrationViewController*>(top());
        ASSERT_NE(calibration, nullptr);
        EXPECT_EQ(calibration->frequencyTextField->text(), c.calibration);

        auto& list = openList();
        auto& e = openEditor(list, "Stored");
        for (std::size_t n = 0; n < c.shown.size(); ++n)
            EXPECT_EQ(e.arrayOfNoteTextFields[n]->text(), c.shown[n]) << n;
        // The separator typed in the other locale's way is named in the alert; nothing is saved.
        const std::int64_t id = e.temperamentID;
        const OptionalText before = model().getTemperamentByTemperamentID(id).Cs;
        e.arrayOfNoteTextFields[4]->setText(c.otherSeparator);
        ASSERT_TRUE(tapBarItem("nav.right"));  // Done
        ASSERT_NE(window().currentAlert(), nullptr);
        EXPECT_EQ(window().currentAlert()->title(), "Invalid Temperament");
        EXPECT_EQ(window().currentAlert()->message(), c.alert);
        window().dismissAlert(0);
        EXPECT_EQ(model().getTemperamentByTemperamentID(id).Cs, before);
        e.arrayOfNoteTextFields[4]->setText("120");
        ASSERT_TRUE(tapBarItem("nav.right"));
        ASSERT_NE(window().currentAlert(), nullptr);
        EXPECT_EQ(window().currentAlert()->message(), "Offset has to be a number between 0 and ±100.");
        window().dismissAlert(0);
        EXPECT_EQ(top(), &e);
        // Saved in the locale's way, the offsets are stored as numbers and read back alike.
        e.arrayOfNoteTextFields[4]->setText(c.shown[1]);
        ASSERT_TRUE(tapBarItem("nav.right"));
        ASSERT_EQ(top(), &list);
        EXPECT_EQ(model().getTemperamentByTemperamentID(id).Cs, std::optional<std::string>("3.25"));

        // A new temperament, from the list still in editing mode.
        list.addMode();
        run(1);
        auto& fresh = editor();
        for (auto& f : fresh.arrayOfNoteTextFields) EXPECT_EQ(f->text(), c.zero);
    }
}

// The list reads its rows once each time it is shown: when it opens, and again when it shows after
// the editor (which may have changed them); never twice for one showing.
TEST_F(UserTemperaments, TheListReadsItsRowsOncePerShowing) {
    add("One");
    add("Two");
    static int reads = 0;
    reads = 0;
    sqlite3_trace_v2(
        db().sqliteHandle(), SQLITE_TRACE_STMT,
        [](unsigned, void*, void* stmt, void*) -> int {
            const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
            if (sql && std::string(sql).find("from Temperaments WHERE TemperamentFamilyID = 1 ") != std::string::npos)
                ++reads;
            return 0;
        },
        nullptr);
    auto& list = openList();
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(list.tableView->numberOfRows(0), 2);
    auto& e = openEditor(list, "Two");
    reads = 0;
    typeInto(*e.arrayOfNoteTextFields[0], "3");
    ASSERT_TRUE(tapBarItem("nav.right"));  // Done: back on the list
    EXPECT_EQ(top(), &list);
    EXPECT_EQ(reads, 1);
    sqlite3_trace_v2(db().sqliteHandle(), 0, nullptr, nullptr);
}

TEST_F(UserTemperaments, DuplicateStoresACopyAndGoesOnEditingIt) {
    const std::int64_t x = add("X", "-5");
    auto& list = openList();
    auto& e = openEditor(list, "X");
    ASSERT_TRUE(tapBarItem("nav.left"));  // Duplicate
    EXPECT_EQ(top(), &e);
    EXPECT_NE(e.temperamentID, x);
    EXPECT_EQ(e.temperamentNameTextField->text(), "X - copy");
    EXPECT_EQ(item(false), "Duplicate");
    Temperament copy = model().getTemperamentByTemperamentID(e.temperamentID);
    EXPECT_EQ(copy.name, std::optional<std::string>("X - copy"));
    EXPECT_EQ(copy.E, std::optional<std::string>("-5.00"));
    ASSERT_TRUE(tapBarItem("nav.left"));
    EXPECT_EQ(e.temperamentNameTextField->text(), "X - copy - copy");
    // "Done" now updates the second copy.
    typeInto(*e.arrayOfNoteTextFields[0], "3");
    const std::int64_t second = e.temperamentID;
    ASSERT_TRUE(tapBarItem("nav.right"));
    EXPECT_EQ(top(), &list);
    EXPECT_EQ(model().getTemperamentByTemperamentID(second).A, std::optional<std::string>("3.00"));
    EXPECT_EQ(model().getTemperamentByTemperamentID(x).name, std::optional<std::string>("X"));
    EXPECT_EQ(names().size(), 3u);
}

// A long name in the editor's title never lies under "Duplicate" or "Done", on every device, also
// once a copy is named "… - copy". It covered "Duplicate" on both iPhones ("DuplicaWerckmeister…").
class UserTemperamentsOnDevice : public UserTemperaments, public testing::WithParamInterface<const char*> {
  protected:
    const char* deviceName() const override { return GetParam(); }
};

TEST_P(UserTemperamentsOnDevice, ALongNameInTheTitleLeavesTheBarButtonsClear) {
    const std::string name = "Werckmeister III after Kellner, with a long name";
    add(name);
    auto& list = openList();
    auto& e = openEditor(list, name);
    for (const std::string& title : {name, name + " - copy"}) {
        SCOPED_TRACE(title);
        ui::NavigationBar& bar = nav_->navigationBar();
        EXPECT_EQ(bar.title(), title);
        ASSERT_NE(bar.leftButton(), nullptr);
        ASSERT_NE(bar.rightButton(), nullptr);
        EXPECT_EQ(bar.leftButton()->currentTitle(), "Duplicate");
        const ui::View* label = bar.viewWithName("nav.title");
        ASSERT_NE(label, nullptr);
        const ui::Rect t = label->frame();
        EXPECT_GT(t.width(), 150);
        EXPECT_LE(bar.leftButton()->frame().maxX(), t.minX()) << ui::toString(t);
        EXPECT_GE(bar.rightButton()->frame().minX(), t.maxX()) << ui::toString(t);
        if (title == name) {
            ASSERT_TRUE(tapBarItem("nav.left"));  // Duplicate
        }
    }
    EXPECT_EQ(e.temperamentNameTextField->text(), name + " - copy");
}

INSTANTIATE_TEST_SUITE_P(WindowClasses, UserTemperamentsOnDevice, testing::Values("iphone35", "iphone", "ipad"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST_F(UserTemperaments, ARefusedInsertKeepsTheEditorAndEverythingTyped) {
    add("Kept");
    auto& list = openList();
    ASSERT_TRUE(db().executeUpdate(
        "CREATE TRIGGER refuse_insert BEFORE INSERT ON Temperaments BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    ASSERT_TRUE(tapBarItem("nav.right"));  // Edit
    ASSERT_TRUE(tapBarItem("nav.right"));  // Add
    auto& e = editor();
    window().insertText("Lost?");
    typeInto(*e.arrayOfNoteTextFields[7], "-14");
    ASSERT_TRUE(tapBarItem("nav.right"));  // Done
    EXPECT_FALSE(savingAlerts.empty());
    EXPECT_EQ(top(), &e);
    EXPECT_EQ(e.temperamentID, -1);
    EXPECT_EQ(e.temperamentNameTextField->text(), "Lost?");
    EXPECT_EQ(e.arrayOfNoteTextFields[7]->text(), "-14.00");
    EXPECT_EQ(item(false), "Cancel");
    ASSERT_TRUE(tapBarItem("nav.left"));
    EXPECT_EQ(top(), &list);

    // A refused duplicate keeps the editor on the original, name unchanged.
    auto& again = openEditor(list, "Kept");
    const std::int64_t id = again.temperamentID;
    savingAlerts.clear();
    ASSERT_TRUE(tapBarItem("nav.left"));  // Duplicate
    EXPECT_FALSE(savingAlerts.empty());
    EXPECT_EQ(top(), &again);
    EXPECT_EQ(again.temperamentID, id);
    EXPECT_EQ(again.temperamentNameTextField->text(), "Kept");
    EXPECT_EQ(item(false), "Duplicate");
    EXPECT_EQ(names(), std::vector<std::string>{"Kept"});
}

TEST_F(UserTemperaments, DeletingByControlOrSwipeAndTheTemperamentInUse) {
    const std::int64_t a = add("A one");
    const std::int64_t b = add("B one", "-14");
    temperamentchoice::choose(b);
    ASSERT_NEAR(readE4(-14), 0.0, 0.05);
    auto& list = openList();
    auto& t = *list.tableView;
    // A swipe to the left on a row outside editing shows its "Delete".
    int row = rowOf(list, "A one");
    ui::Rect r = t.rectForRow({0, row});
    const ui::Point from = t.convertPointTo({r.maxX() - 20, r.midY()}, nullptr);
    window().touchDown(from);
    for (int i = 1; i <= 5; ++i) window().touchMove({from.x - 40.0 * i, from.y});
    window().touchUp({from.x - 200, from.y});
    run(1);
    ASSERT_TRUE(t.deleteConfirmationRow().has_value());
    ASSERT_TRUE(tapBarItem("cell.delete"));
    EXPECT_EQ(model().getTemperamentByTemperamentID(a).name, std::nullopt);
    EXPECT_EQ(names(), std::vector<std::string>{"B one"});
    EXPECT_EQ(model().getUserChoices().temperamentID, b);  // not the one in use: the choice stays

    // The temperament in use, by the delete control in editing mode: equal temperament takes its place.
    ASSERT_TRUE(tapBarItem("nav.right"));  // Edit
    row = rowOf(list, "B one");
    auto* c = cell(t, {0, row});
    ASSERT_NE(c->editingControl(), nullptr);
    ui::Rect cr = c->editingControl()->bounds();
    ASSERT_TRUE(window().tap(c->editingControl()->convertPointTo({cr.midX(), cr.midY()}, nullptr)));
    run(1);
    ASSERT_TRUE(tapBarItem("cell.delete"));
    EXPECT_TRUE(names().empty());
    EXPECT_EQ(t.numberOfRows(0), 0);
    EXPECT_EQ(model().getUserChoices().temperamentID, 1);
    EXPECT_NEAR(readE4(-14), -14.0, 0.05);  // the tables are equal-tempered again
}

TEST_F(UserTemperaments, SavingTheTemperamentInUseRebuildsTheTables) {
    const std::int64_t id = add("In use");
    temperamentchoice::choose(id);
    auto& list = openList();
    auto& e = openEditor(list, "In use");
    typeInto(*e.arrayOfNoteTextFields[7], "-14");
    ASSERT_TRUE(tapBarItem("nav.right"));
    EXPECT_EQ(top(), &list);
    EXPECT_NEAR(readE4(-14), 0.0, 0.05);
}

TEST_F(UserTemperaments, KeyboardInsetsPullDownAndReturn) {
    add("Keys");
    auto& list = openList();
    auto& e = openEditor(list, "Keys");
    auto& s = *e.scrollView;
    const ui::EdgeInsets none{};
    ASSERT_EQ(s.contentInset(), none);
    window().setKeyboardHeight(ui::Window::deviceKeyboardHeight());  // a phone's keyboard
    e.temperamentNameTextField->becomeFirstResponder();
    const double h = window().keyboardHeight();
    ASSERT_GT(h, 0);
    EXPECT_EQ(s.contentInset(), (ui::EdgeInsets{0, 0, h, 0}));
    EXPECT_EQ(s.scrollIndicatorInsets(), (ui::EdgeInsets{0, 0, h, 0}));
    keepSnapshot("user-temperament-editor-keyboard-iphone.png");

    // Return walks name -> A -> ... -> G sharp, and stays on G sharp.
    window().pressKey("Return");
    EXPECT_TRUE(e.arrayOfNoteTextFields[0]->isFirstResponder());
    for (int n = 1; n < 12; ++n) window().pressKey("Return");
    EXPECT_TRUE(e.arrayOfNoteTextFields[11]->isFirstResponder());
    window().pressKey("Return");
    EXPECT_TRUE(e.arrayOfNoteTextFields[11]->isFirstResponder());
    run(1);
    // G sharp was scrolled into sight above the keyboard.
    const ui::Rect gs = e.arrayOfNoteTextFields[11]->superview()->frame();
    EXPECT_LE(gs.maxY(), s.contentOffset().y + s.bounds().height() - h + 0.5);

    // Pulling the content down: by 40 points nothing happens, by more the keyboard goes.
    for (double pull : {40.0, 41.0}) {
        s.setContentOffset({0, 200});
        e.scrollViewWillBeginDragging(s);
        s.setContentOffset({0, 200 - pull});
        e.scrollViewDidScroll(s);
        EXPECT_EQ(window().isKeyboardVisible(), pull <= 40.0) << pull;
    }
    run(1);
    EXPECT_EQ(s.contentInset(), none);  // restored when the keyboard went
    EXPECT_EQ(s.scrollIndicatorInsets(), none);
}
