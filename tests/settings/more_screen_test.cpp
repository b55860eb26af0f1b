// "Settings & More": its sections, rows and what they show, the notation written in place (and the
// alert when the database refuses it), the navigation with "Done" on every screen of the stack,
// cells reused without stale pictures, details or checkmarks, the reload after an audio route
// change, and the links, posts, mail and alerts of its rows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "platform/audio/audio_session.h"
#include "platform/runloop/notification_center.h"
#include "screens/adv_mode_mode_view.h"
#include "settings/brisel_apps_view_controller.h"
#include "settings/choose_instrument_view_controller.h"
#include "settings/help_view_controller.h"
#include "settings/info_view_controller.h"
#include "settings/instrument_family_view_controller.h"
#include "settings/instrument_specific_view_controller.h"
#include "tests/settings/settings_fixture.h"

using settingstest::SettingsTest;
using ui::Color;
using ui::IndexPath;
using Accessory = ui::TableViewCellAccessoryType;

namespace {

// Shared by the checks of tint and of detail text; tint is compared as an optional Color, because
// a view may have none of its own.
const Color kAccent = Color::rgb255(139, 206, 232);

// Adds three things to the settings fixture: the table of the presented screen, a cell taken
// straight from the data source, and a made-up audio route. The route and the screen factories
// live outside the fixture object, so TearDown has to put them back.
class MoreScreen : public SettingsTest {
  protected:
    // Screen factories are static on MoreViewController and the route sits in the shared audio
    // session, so both would outlive the test that set them. A factory left behind would make a
    // row push a screen where another test expects the alert. The fixture's own teardown runs
    // last.
    void TearDown() override {
        for (auto d :
             {MoreViewController::Destination::Calibration, MoreViewController::Destination::Temperaments,
              MoreViewController::Destination::InputSource})
            MoreViewController::setScreenFactory(d, nullptr);
        // No value ends the override that setRoute() made.
        platform::audio::Session::shared().setCurrentRouteForTesting(std::nullopt);
        SettingsTest::TearDown();
    }
    // Goes through more() on each call, so it follows the screen presented last. A reference kept
    // from before another presentSettings() belongs to the earlier screen.
    ui::TableView& table() { return *more().tableView; }
    // What the data source gives for a row (the cell the table would show).
    std::shared_ptr<ui::TableViewCell> built(IndexPath ip) { return more().cellForRow(table(), ip); }
    // The built-in microphone comes first and the given name second. A row that took the first
    // input would show "Built-in Microphone" and fail the test.
    void setRoute(const std::string& inputName) {
        platform::audio::RouteDescription route;
        route.inputs = {{platform::audio::kPortBuiltInMic, "Built-in Microphone"},
                        {platform::audio::kPortUSBAudio, inputName}};
        // This changes what the session reports; a test that wants the change announced posts the
        // route notification itself.
        platform::audio::Session::shared().setCurrentRouteForTesting(route);
    }
};

}  // namespace

// Walks the whole table on a fresh screen with the default notation, first its shape, then each
// row against a table of expected values, then the texts that come from the bundle.
TEST_F(MoreScreen, SectionsRowsHeadersFootersIconsAndAccessories) {
    presentSettings();
    EXPECT_EQ(more().title(), "Settings & More");
    auto& t = table();
    EXPECT_EQ(t.style(), ui::TableViewStyle::Grouped);
    EXPECT_EQ(t.backgroundColor(), Color::rgb255(33, 33, 33));
    EXPECT_EQ(t.separatorColor(), Color::black());
    // These add up to 24 rows, the same 24 that the expectation table below spells out; adding a
    // row to the screen means changing both.
    const int rows[] = {3, 1, 3, 2, 7, 5, 3};
    const char* headers[] = {"Settings", "Audio Input", "Notation", "", "Engage", "Check us out", "About"};
    // Stops the test on a wrong count, since the loop below indexes both arrays up to 6.
    ASSERT_EQ(t.numberOfSections(), 7);
    for (int s = 0; s < 7; ++s) {
        EXPECT_EQ(t.numberOfRows(s), rows[s]) << s;
        // Section 3 has an empty title, not an absent one: the optional holds "" there.
        EXPECT_EQ(more().titleForHeader(t, s), std::optional<std::string>(headers[s])) << s;
        // Just the first and the last section have a footer. Its presence is checked, not its
        // wording.
        EXPECT_EQ(more().titleForFooter(t, s).has_value(), s == 0 || s == 6) << s;
    }

    const auto& bundle = platform::Bundle::main();
    // One expected row. The identifier matters as much as the look, since it decides which cells
    // may be reused for one another: the input row and the notation rows each have their own, and
    // the other rows share "cell_style1".
    struct Row {
        IndexPath ip;
        const char* label;
        const char* identifier;
        Accessory accessory;
        const char* icon;  // "" for none
    } table_[] = {
        {{0, 0}, "Instrument Tunings", "cell_style1", Accessory::DisclosureIndicator, ""},
        {{0, 1}, "Concert A Calibration", "cell_style1", Accessory::DisclosureIndicator, ""},
        {{0, 2}, "Temperaments", "cell_style1", Accessory::DisclosureIndicator, ""},
        {{1, 0}, "Input Source", "cell_style1Input", Accessory::DisclosureIndicator, ""},
        {{2, 0}, "Mixed (♯/♭)", "cell_styleSubtitle", Accessory::Checkmark, ""},
        {{2, 1}, "All Sharps (♯)", "cell_styleSubtitle", Accessory::None, ""},
        {{2, 2}, "All Flats (♭)", "cell_styleSubtitle", Accessory::None, ""},
        {{3, 0}, "Help", "cell_style1", Accessory::DisclosureIndicator, "MoreIcons_Help@2x"},
        {{3, 1}, "More by Brisel", "cell_style1", Accessory::DisclosureIndicator, "MoreIcons_Brisel@2x"},
        {{4, 0}, "Subscribe to our mailing list", "cell_style1", Accessory::None, "MoreIcons_Newsletter@2x"},
        {{4, 1}, "Post on Facebook", "cell_style1", Accessory::None, "MoreIcons_Facebook@2x"},
        {{4, 2}, "Post on Twitter", "cell_style1", Accessory::None, "MoreIcons_Twitter@2x"},
        {{4, 3}, "Rate / Review", "cell_style1", Accessory::None, "MoreIcons_Review@2x"},
        {{4, 4}, "Gift Dudir", "cell_style1", Accessory::None, "MoreIcons_Gift@2x"},
        {{4, 5}, "Text a friend", "cell_style1", Accessory::None, "MoreIcons_Message@2x"},
        {{4, 6}, "Email a friend", "cell_style1", Accessory::None, "MoreIcons_Email@2x"},
        {{5, 0}, "Our website", "cell_style1", Accessory::None, "MoreIcons_Website@2x"},
        {{5, 1}, "Dudir Tuner", "cell_style1", Accessory::None, "MoreIcons_Facebook@2x"},
        {{5, 2}, "@dudirtuner", "cell_style1", Accessory::None, "MoreIcons_Twitter@2x"},
        {{5, 3}, "dudirtuner", "cell_style1", Accessory::None, "MoreIcons_Instagram@2x"},
        {{5, 4}, "Dudir Tuner", "cell_style1", Accessory::None, "MoreIcons_YouTube@2x"},
        {{6, 0}, "Version", "cell_style1", Accessory::None, ""},
        {{6, 1}, "Build", "cell_style1", Accessory::None, ""},
        {{6, 2}, "Acknowledgements", "cell_style1", Accessory::DisclosureIndicator, ""},
    };
    for (const auto& r : table_) {
        SCOPED_TRACE(r.label);
        ui::TableViewCell* c = cell(t, r.ip);
        // A null cell ends the test here, because each check below reads through the pointer.
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->textLabel().text(), r.label);
        EXPECT_EQ(c->reuseIdentifier(), r.identifier);
        EXPECT_EQ(c->accessoryType(), r.accessory);
        EXPECT_EQ(c->tag(), 4545);
        EXPECT_EQ(c->textLabel().textColor(), Color::rgb255(244, 244, 244));
        EXPECT_EQ(c->backgroundColor(), Color::rgb255(58, 62, 68));
        EXPECT_EQ(c->selectionStyle(), ui::TableViewCellSelectionStyle::None);
        auto image = c->imageView().image();
        // Looks at the first character, so "" takes the branch for rows without a picture.
        if (*r.icon) {
            ASSERT_NE(image, nullptr);
            EXPECT_EQ(image->name(), r.icon);
            // With the scale of 2 below, 34 by 30 points come to 68 by 60 pixels, which is why the
            // search for ink goes by the pixel sizes and not by this one.
            EXPECT_EQ(image->size(), ui::Size(34, 30));
            EXPECT_EQ(image->scale(), 2.0);
            // A real picture: something is drawn in it.
            bool ink = false;
            // Samples every second pixel in both directions and stops at the first one that is not
            // fully transparent. Name and size alone would also match an empty picture.
            for (int y = 0; y < image->pixelHeight() && !ink; y += 2)
                for (int x = 0; x < image->pixelWidth() && !ink; x += 2) ink = image->pixel(x, y).a > 0;
            EXPECT_TRUE(ink);
            EXPECT_EQ(detail(c), "");
        } else {
            // Detail text is not checked here, since rows without an icon may have one; those
            // texts are compared further down and in the tests that follow.
            EXPECT_EQ(image, nullptr);
        }
    }
    // Version and build come from the bundle's Info.plist.
    auto version = bundle.objectForInfoDictionaryKey("CFBundleShortVersionString").asString();
    // Read from the bundle instead of typed in, so a new release number needs no change here.
    auto build = bundle.objectForInfoDictionaryKey("CFBundleVersion").asString();
    // An absent key could read as an empty text and then equal an empty detail, so the comparison
    // below counts for something only when there is a version.
    EXPECT_FALSE(version.empty());
    EXPECT_EQ(detail(cell(t, {6, 0})), version);
    EXPECT_EQ(detail(cell(t, {6, 1})), build);
    EXPECT_EQ(cell(t, {6, 0})->detailTextLabel()->textColor(), Color::rgb255(210, 210, 210));
    EXPECT_EQ(detail(cell(t, {6, 2})), "");
    // Notation subtitles and their colours; the checkmark in the accent.
    auto* mixed = cell(t, {2, 0});
    EXPECT_EQ(detail(mixed), "Display detected pitches as (C C♯ D E♭ E F F♯ G A♭ A B♭ B)");
    EXPECT_EQ(mixed->detailTextLabel()->textColor(), Color::rgb255(164, 164, 164));
    EXPECT_EQ(mixed->tintColor(), std::optional<Color>(kAccent));
    // Version and build do nothing when tapped.
    opened.clear();
    // The tap itself has to succeed; the three checks after it then rule out each thing a row on
    // this screen can do: push a screen, open a link or show an alert.
    EXPECT_TRUE(tapRow(t, {6, 0}));
    EXPECT_TRUE(tapRow(t, {6, 1}));
    EXPECT_EQ(top(), &more());
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(window().currentAlert(), nullptr);
    keepSnapshot("more-bottom.png");
}

// Each part stores a choice, presents the screen anew and reads the detail text of one row in
// section 0: tuning, then calibration, then temperament.
TEST_F(MoreScreen, DetailTextsOfTheSettingsRows) {
    // Tuning: none, one with a view row (the string instruments' Drop D), one without (a wind key).
    // The row names the type the tuning belongs to, found by what it is in the catalogue: the
    // string tuning's own type, the wind-instrument type; then again with the types renamed and
    // the wind type under another id.
    struct TuningCase {
        // An id of -1 stands for no tuning chosen.
        std::int64_t tuningID;
        const char* detail;
    };
    // The choice is stored before the screen is presented, so the row is built from it. The id is
    // printed on failure because the cases share one assertion.
    auto check = [&](std::initializer_list<TuningCase> cases) {
        for (const auto& c : cases) {
            model().updateUserChoicesWithTuningID(c.tuningID);
            presentSettings();
            EXPECT_EQ(detail(cell(table(), {0, 0})), c.detail) << c.tuningID;
            EXPECT_EQ(cell(table(), {0, 0})->detailTextLabel()->textColor(), kAccent);
        }
    };
    // These are the catalogue's own names. Tuning 5 leads to type 2 and tuning 110 to type 3, as
    // the updates below rely on.
    check({{-1, "All Instruments"}, {5, "String Instruments"}, {110, "Wind Instruments"}});
    // Type 2 changes its name and keeps its id, while type 3 changes both. The families of type 3
    // are moved to 7 as well, or tuning 110 would lose the way to its type. A row that relied on a
    // fixed name, or on the wind type having id 3, fails after this.
    ASSERT_TRUE(db().executeStatements(
        "UPDATE InstrumentTypes SET Name = 'Saiteninstrumente' WHERE InstrumentTypeID = 2;"
        "UPDATE InstrumentTypes SET Name = 'Blasinstrumente', InstrumentTypeID = 7 WHERE InstrumentTypeID = 3;"
        "UPDATE InstrumentFamilies SET InstrumentTypeID = 7 WHERE InstrumentTypeID = 3;"));
    // The case of -1 is not repeated, since no type's name goes into it.
    check({{5, "Saiteninstrumente"}, {110, "Blasinstrumente"}});

    // Concert A in the user's locale, six significant digits, no unit.
    struct CalibrationCase {
        // Six significant digits leave three after the separator for these values: 441.5 becomes
        // 441.500, and 440 becomes 440,000 under the German locale.
        double hz;
        const char* locale;
        const char* detail;
    } calibrations[] = {
        {440.0, "C", "440.000"}, {440.0, "de_DE.UTF-8", "440,000"}, {441.5, "en_US.UTF-8", "441.500"}};
    const char* saved = std::getenv("LC_ALL");
    // Copied at once, because setenv() may invalidate the pointer that getenv() returned. The
    // pointer is kept too, but just to tell an unset variable from one that is set and empty.
    const std::string savedText = saved ? saved : "";
    for (const auto& c : calibrations) {
        // LC_ALL outranks the other locale variables, so the result does not depend on how LANG or
        // LC_NUMERIC are set on the machine. It must be in place before the row is built.
        setenv("LC_ALL", c.locale, 1);
        model().updateUserChoicesWithCalibration(c.hz);
        presentSettings();
        EXPECT_EQ(detail(cell(table(), {0, 1})), c.detail) << c.locale;
    }
    // After the loop the old pointer is tested for null and not read; the text comes from the
    // copy. A variable that was unset is unset again, not left empty.
    if (saved)
        setenv("LC_ALL", savedText.c_str(), 1);
    else
        unsetenv("LC_ALL");
    // A stored value outside 380-480 Hz (a damaged or hand-edited catalogue) is never what the
    // tuner measures with: the row shows the 440 Hz it uses.
    struct StoredCase {
        // Goes into the statement as SQL text, which lets one column receive a number, a text and
        // NULL in turn.
        const char* sql;
        const char* detail;
    } stored[] = {{"1e308", "440.000"}, {"'abc'", "440.000"}, {"NULL", "440.000"}, {"-440", "440.000"},
                  {"379.9", "440.000"}, {"480.5", "440.000"}, {"380", "380.000"},  {"480", "480.000"}};
    for (const auto& c : stored) {
        // Written past the model, straight into the table, to get values there that the range
        // would exclude. Both ends of the range count as valid: 380 and 480 are shown as stored,
        // while 379.9 and 480.5 fall back to 440.000.
        ASSERT_TRUE(db().executeUpdate(std::string("UPDATE UserChoices SET Calibration = ") + c.sql));
        presentSettings();
        EXPECT_EQ(detail(cell(table(), {0, 1})), c.detail) << c.sql;
    }

    // Temperament: equal temperament by its id, whatever the catalogue calls it; another by its
    // name; one that is gone reads empty.
    ASSERT_TRUE(db().executeUpdate("UPDATE Temperaments SET Name = 'Gleichstufig' WHERE TemperamentID = 1"));
    // Taken from the catalogue, so the test does not depend on what temperament 33 is called.
    const std::string other = model().getTemperamentByTemperamentID(33).name.value_or("");
    // If this name were empty, the case of 33 would expect the same as that of 9999, the id with
    // no temperament behind it, and would prove nothing.
    ASSERT_FALSE(other.empty());
    struct TemperamentCase {
        std::int64_t id;
        std::string detail;
    } temperaments[] = {{1, "Equal Temperament"}, {33, other}, {9999, ""}};
    for (const auto& c : temperaments) {
        // Id 9999 is stored like the others; the choice may point at a temperament that does not
        // exist, and the row has to cope when it is built.
        model().updateUserChoicesWithTemperamentID(c.id);
        presentSettings();
        EXPECT_EQ(detail(cell(table(), {0, 2})), c.detail) << c.id;
    }
}

// No tuning chosen: the Settings row names the choice as the instrument chooser's row that makes it
// and the tuner screens' information panel do.
TEST_F(MoreScreen, NoTuningHasOneNameOnEveryScreen) {
    model().updateUserChoicesWithTuningID(-1);
    presentSettings();
    // Kept as a copy, because the later checks compare other screens with it after this table is
    // no longer on top. The literal is checked once, here.
    const std::string settingsRow = detail(cell(table(), {0, 0}));
    EXPECT_EQ(settingsRow, "All Instruments");

    // The panel is filled directly from the same model and choices, with no tuner screen around
    // it.
    AdvModeModeView panel(ui::Rect(0, 0, 292, 43));
    fillAdvModeModeView(panel, model(), model().getUserChoices());
    EXPECT_EQ(panel.bottomRightLabel->text(), settingsRow);

    ASSERT_TRUE(tapRow(table(), {0, 0}));
    auto* chooser = dynamic_cast<ChooseInstrumentViewController*>(top());
    // The cast yields null when the tap pushed another kind of screen, and the test stops here
    // instead of reading a table that is not there.
    ASSERT_NE(chooser, nullptr);
    auto* chromatic = cell(*chooser->tableView, {0, 0});
    ASSERT_NE(chromatic, nullptr);
    EXPECT_EQ(chromatic->textLabel().text(), settingsRow);
    // The chooser has to mark this row as the current choice, besides giving it the same name.
    EXPECT_EQ(chromatic->accessoryType(), ui::TableViewCellAccessoryType::Checkmark);
}

TEST_F(MoreScreen, InputRowShowsTheLastInputOfTheRouteAndFollowsRouteChangesASecondLater) {
    // The route has to be in place before the screen is presented, since the first check expects
    // it without any notification.
    setRoute("USB Audio CODEC");
    presentSettings();
    auto* input = cell(table(), {1, 0});
    EXPECT_EQ(detail(input), "USB Audio CODEC");
    EXPECT_EQ(input->tintColor(), std::optional<Color>(kAccent));

    // The session already reports the new input here, but the row goes on showing the old one
    // until the delayed reload.
    setRoute("Scarlett 2i2");
    platform::NotificationCenter::defaultCenter().post(platform::audio::kRouteChangeNotification);
    // Stops just short of the one second delay to show that the reload does not come at once; the
    // 0.2 seconds after it bring the total to 1.1, past the delay.
    run(0.9);
    EXPECT_EQ(detail(cell(table(), {1, 0})), "USB Audio CODEC");
    run(0.2);
    // The cell is fetched again, because a reload may put a different cell in the row.
    EXPECT_EQ(detail(cell(table(), {1, 0})), "Scarlett 2i2");
}

TEST_F(MoreScreen, DelayedReloadAfterTheScreenIsGoneDoesNothing) {
    presentSettings();
    // The root of the stack is the settings screen. A weak pointer watches it without keeping it
    // alive, which would spoil the test.
    std::weak_ptr<ui::ViewController> weak = nav_->viewControllers().front();
    platform::NotificationCenter::defaultCenter().post(platform::audio::kRouteChangeNotification);
    // Lets the loop deliver the notification, so the delayed reload is already pending when the
    // screen closes.
    turn();
    // "Done" before the reload is due: the stack goes, and with it the screen.
    nav_->navigationBar().rightButton()->sendActions(ui::TouchUpInside);
    // Long enough for the closing to play out, yet still before the reload, which is due one
    // second after the notification.
    run(0.5);
    // The fixture holds the stack as well; without this the screen would live on and the reload
    // would find it.
    nav_.reset();
    turn();
    // Has to hold before the final wait, or that wait would test a reload on a living screen.
    ASSERT_TRUE(weak.expired());
    run(2);  // the reload falls due with no screen left (ASan watches)
}

TEST_F(MoreScreen, NotationIsWrittenInPlaceAndARefusedWriteIsReported) {
    // SQLite fires this trigger whenever an UPDATE names the Notation column, even if the value
    // stays the same. That is how a repeated write of 2 can be seen, which reading the stored
    // choice could not show.
    ASSERT_TRUE(
        db().executeStatements("CREATE TABLE writes (notation INTEGER);"
                               "CREATE TRIGGER count_writes AFTER UPDATE OF Notation ON UserChoices BEGIN "
                               "INSERT INTO writes VALUES (NEW.Notation); END;"));
    // Returns the written values in the order they were written, since rowid grows with each
    // insert. A failed query gives an empty list, which then differs from the expected one.
    auto writes = [&] {
        std::vector<std::int64_t> out;
        auto rs = db().executeQuery("SELECT notation FROM writes ORDER BY rowid");
        while (rs && rs->next()) out.push_back(rs->longLongIntForColumnIndex(0));
        return out;
    };
    // Collects all checked rows instead of looking for the expected one, so two checkmarks at
    // once, or none, also fail.
    auto checked = [&] {
        std::vector<int> rows;
        for (int r = 0; r < 3; ++r)
            if (cell(table(), {2, r})->accessoryType() == Accessory::Checkmark) rows.push_back(r);
        return rows;
    };
    presentSettings();
    EXPECT_EQ(checked(), std::vector<int>{0});

    ASSERT_TRUE(tapRow(table(), {2, 2}));
    // The row number is the stored value: row 2, All Flats, stores 2.
    EXPECT_EQ(model().getUserChoices().notation, 2);
    EXPECT_EQ(checked(), std::vector<int>{2});
    EXPECT_EQ(top(), &more());
    // The checked row again: the same value is written again.
    ASSERT_TRUE(tapRow(table(), {2, 2}));
    EXPECT_EQ(writes(), (std::vector<std::int64_t>{2, 2}));
    EXPECT_EQ(checked(), std::vector<int>{2});

    // The database refuses: the alert names the write, and the checkmark stays with what is stored.
    refuseUpdatesOf("UserChoices");
    // Would store 1 if the write went through.
    ASSERT_TRUE(tapRow(table(), {2, 1}));
    // Exactly one report for one refused write; the test stops otherwise, because the lines below
    // read the first entry.
    ASSERT_EQ(savingAlerts.size(), 1u);
    EXPECT_EQ(savingAlerts[0].title, "Error saving");
    // Looks for the code of the write alone, which leaves the rest of the message free to change.
    EXPECT_NE(savingAlerts[0].message.find("uucwt3"), std::string::npos) << savingAlerts[0].message;
    EXPECT_EQ(model().getUserChoices().notation, 2);
    // Row 1 was tapped but row 2 keeps the mark: the checkmark follows the stored value and not
    // the tap.
    EXPECT_EQ(checked(), std::vector<int>{2});
}

// First each row that has a built-in screen, one push at a time, then one long way down the
// instrument screens that ends with a real tap on "Done".
TEST_F(MoreScreen, RowsPushTheirScreensEachWithADoneThatClosesTheWholeStack) {
    struct Push {
        IndexPath ip;
        const char* className;
        bool done;
    } pushes[] = {
        {{0, 0}, "ChooseInstrumentViewController", true},
        {{3, 0}, "HelpViewController", true},
        {{3, 1}, "BriselAppsViewController", true},
        {{6, 2}, "InfoViewController", false},  // the acknowledgements take their "Done" away
    };
    for (const auto& p : pushes) {
        SCOPED_TRACE(p.className);
        // Starts from a new stack for each row, so the count below is the settings screen plus
        // one.
        presentSettings();
        ASSERT_TRUE(tapRow(table(), p.ip));
        ASSERT_EQ(nav_->viewControllers().size(), 2u);
        EXPECT_STREQ(top()->className(), p.className);
        EXPECT_EQ(nav_->navigationBar().barStyle(), ui::BarStyle::Black);
        auto* right = nav_->navigationBar().rightButton();
        // The button is compared as present or absent, because the acknowledgements are expected
        // to have none.
        EXPECT_EQ(right != nullptr, p.done);
        // The back button shows only the arrow.
        ASSERT_NE(nav_->navigationBar().backButton(), nullptr);
        // An angle mark and a space, with no title of the screen before it.
        EXPECT_EQ(nav_->navigationBar().backButton()->currentTitle(), "\u2039 ");
    }

    // Three screens deep, "Done" closes everything, and the tuner screen under it appears again.
    presentSettings();
    // From here the stack grows from the settings screen through the chooser and the family to the
    // specific instruments, which makes four controllers.
    ASSERT_TRUE(tapRow(table(), {0, 0}));
    auto* chooser = static_cast<ChooseInstrumentViewController*>(top());
    ASSERT_TRUE(tapRow(*chooser->tableView, {1, 0}));
    auto* family = static_cast<InstrumentFamilyViewController*>(top());
    ASSERT_STREQ(family->className(), "InstrumentFamilyViewController");
    ASSERT_TRUE(tapRow(*family->tableView, {0, 0}));
    ASSERT_STREQ(top()->className(), "InstrumentSpecificViewController");
    ASSERT_EQ(nav_->viewControllers().size(), 4u);
    // Looks at each controller's own item, not just at the bar, which shows the button of the top
    // one alone.
    for (const auto& vc : nav_->viewControllers()) {
        ASSERT_NE(vc->navigationItem().rightBarButtonItem, nullptr) << vc->className();
        EXPECT_EQ(vc->navigationItem().rightBarButtonItem->title(), "Done");
        EXPECT_EQ(vc->navigationItem().rightBarButtonItem->tintColor(), std::optional<Color>(kAccent));
    }
    // Counted before the tap, so appearances from the earlier rounds do not matter.
    const int appearances = host_->willAppear;
    auto* done = nav_->navigationBar().rightButton();
    ASSERT_NE(done, nullptr);
    ui::Rect r = done->bounds();
    // The centre of the button is in the button's own coordinates and is converted to those of the
    // window. A tap there has to find the button by its place on screen, which calling its action
    // directly would not show.
    window().tap(done->convertPointTo({r.midX(), r.midY()}, nullptr));
    // Time for the closing to finish, before which the host may still have a presented controller.
    run(1);
    EXPECT_EQ(host_->presentedViewController(), nullptr);
    // One appearance exactly: closing a stack of four must not announce the tuner screen several
    // times.
    EXPECT_EQ(host_->willAppear, appearances + 1);
}

// Each row is tapped twice on the same presented screen, before and after its factory is set. The
// second tap can only push if the factory is looked up at the tap and not when the screen is
// built.
TEST_F(MoreScreen, RowsWhoseScreenIsNotInstalledSayItAndInstalledOnesArePushed) {
    using D = MoreViewController::Destination;
    struct Row {
        IndexPath ip;
        D destination;
        const char* label;
    } rows[] = {{{0, 1}, D::Calibration, "Concert A Calibration"},
                {{0, 2}, D::Temperaments, "Temperaments"},
                {{1, 0}, D::InputSource, "Input Source"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        presentSettings();
        ASSERT_TRUE(tapRow(table(), row.ip));
        // The settings screen alone: nothing was pushed.
        EXPECT_EQ(nav_->viewControllers().size(), 1u);
        ASSERT_NE(window().currentAlert(), nullptr);
        EXPECT_EQ(window().currentAlert()->title(), row.label);
        // The alert has to be gone before the row can be tapped again.
        window().dismissAlert(0);
        turn();

        // The factory stays set after this test's body ends; TearDown takes it out.
        MoreViewController::setScreenFactory(row.destination, [] {
            auto screen = ui::ViewController::create<RootViewController>();
            // Gives the pushed screen a class name by which the check below can recognise it.
            screen->setClassNameForPlaceholder("InstalledScreen");
            return screen;
        });
        ASSERT_TRUE(tapRow(table(), row.ip));
        ASSERT_EQ(nav_->viewControllers().size(), 2u);
        EXPECT_STREQ(top()->className(), "InstalledScreen");
        // The factory adds no button, so the "Done" comes from the code that pushes the screen.
        EXPECT_NE(top()->navigationItem().rightBarButtonItem, nullptr);
    }
}

// Scrolls through the table twice and compares each visible cell with what its row should show, so
// anything left from the cell's earlier row comes to light.
TEST_F(MoreScreen, ReusedCellsKeepNothingOfTheirEarlierRow) {
    presentSettings();
    auto& t = table();
    // Moves the checkmark off row 0, where the default puts it, to row 1.
    model().updateUserChoicesWithNotation(1);
    // Makes the screen that is already presented pick up the new notation.
    more().viewWillAppear(false);
    // Distinct cells by address, while the counter below adds one for each time a row is seen. The
    // gap between the two is the proof of reuse.
    std::set<const ui::TableViewCell*> seen;
    int rowsSeen = 0;
    // Down to the end and back to the top, a few rows at a time, checking every cell in view.
    auto checkVisible = [&] {
        for (IndexPath ip : t.indexPathsForVisibleRows()) {
            auto* c = t.cellForRow(ip);
            ASSERT_NE(c, nullptr);
            seen.insert(c);
            ++rowsSeen;
            SCOPED_TRACE(c->textLabel().text());
            // The expectation comes from the row and not from the cell, so both a stale picture
            // and a lost one fail.
            const bool wantsIcon = !MoreViewController::iconNameForRow(ip).empty();
            EXPECT_EQ(c->imageView().image() != nullptr, wantsIcon);
            // From section 3 on, the rows carry no detail, except version and build at {6, 0} and
            // {6, 1}. Sections 0 to 2 do have details and are left out here.
            if (ip.section >= 3 && !(ip.section == 6 && ip.row < 2)) {
                EXPECT_EQ(detail(c), "");
            }
            const bool checkmark = c->accessoryType() == Accessory::Checkmark;
            // Compared in both directions: {2, 1} must have the checkmark and no other row may.
            EXPECT_EQ(checkmark, ip.section == 2 && ip.row == 1);
        }
    };
    // The first pass brings each row to the bottom edge and the second starts again at the first
    // row and brings each to the top edge, so cells enter the view in different orders.
    for (int pass = 0; pass < 2; ++pass) {
        for (int s = 0; s < 7; ++s)
            for (int r = 0; r < t.numberOfRows(s); ++r) {
                t.scrollToRow(
                    {s, r},
                    pass == 0 ? ui::TableViewScrollPosition::Bottom : ui::TableViewScrollPosition::Top,
                    false);
                // Cells for the new position are made during layout; without this the check would
                // look at the rows from before the scroll.
                t.layoutIfNeeded();
                checkVisible();
            }
        t.reloadData();
    }
    // The cells were reused: far fewer cells than rows shown.
    EXPECT_LT(seen.size(), 20u);
    // The two passes make 48 stops with several rows in view at each. Without this check, a table
    // that showed nearly nothing would satisfy the limit on cells as well.
    EXPECT_GT(rowsSeen, 100);
}

TEST_F(MoreScreen, LinksPostsMailAndMessages) {
    struct Link {
        IndexPath ip;
        bool appsInstalled;
        std::string url;
    } links[] = {
        {{4, 0}, false, "http://dudir.org/subscribe.html"},
        {{4, 1},
         false,
         "https://www.facebook.com/sharer/"
         "sharer.php?u=http%3A%2F%2Fdudir.org%2F&quote=Check%20out%20Dudir%21"},
        {{4, 2},
         false,
         "https://twitter.com/intent/tweet?text=Check%20out%20Dudir%21&url=http%3A%2F%2Fdudir.org%2F"},
        {{4, 5},
         false,
         "sms:?body=" + LinkOpener::percentEncode("Check out Dudir, a chromatic tuner: http://dudir.org/")},
        {{4, 6},
         false,
         "mailto:?subject=Check%20out%20Dudir%21&body=" +
             LinkOpener::percentEncode("Check out Dudir, a chromatic tuner: http://dudir.org/")},
        {{5, 0}, false, "http://dudir.org/"},
        {{5, 1}, true, "fb://profile/100064218851520"},
        {{5, 1}, false, "http://www.facebook.com/dudirtuner"},
        {{5, 2}, true, "twitter://user?screen_name=dudirtuner"},
        {{5, 2}, false, "http://twitter.com/dudirtuner"},
        {{5, 3}, true, "instagram://user?username=dudirtuner"},
        {{5, 3}, false, "http://instagram.com/dudirtuner"},
        {{5, 4}, true, "http://www.youtube.com/user/dudirtuner"},
    };
    presentSettings();
    for (const auto& l : links) {
        SCOPED_TRACE(l.url);
        opened.clear();
        appsInstalled = l.appsInstalled;
        ASSERT_TRUE(tapRow(table(), l.ip));
        // One link and no more, so an application link that was tried and then followed by the web
        // page would fail.
        EXPECT_EQ(opened, std::vector<std::string>{l.url});
        EXPECT_EQ(top(), &more());
    }

    // Nothing opens it: the alert names the link, which is kept for the person to use.
    opens = false;
    ASSERT_TRUE(tapRow(table(), {5, 0}));
    ASSERT_NE(window().currentAlert(), nullptr);
    EXPECT_EQ(window().currentAlert()->title(), "Cannot Open");
    // The address has to be in the message, whatever the words around it are.
    EXPECT_NE(window().currentAlert()->message().find("http://dudir.org/"), std::string::npos);
}

// "Text a friend" with nothing to open it: the alert names the message as a person reads it, and a
// handler that turns up later is given the same, encoded link.
TEST_F(MoreScreen, CannotOpenNamesTheLinkDecoded) {
    presentSettings();
    opens = false;
    ASSERT_TRUE(tapRow(table(), {4, 5}));
    ASSERT_EQ(opened.size(), 1u);
    // The encoded link as it was handed to the opener, kept for comparison with the second
    // attempt.
    const std::string link = opened[0];
    // Searching backwards from position 0 can match at the very start alone, which makes this a
    // test for the prefix.
    ASSERT_EQ(link.rfind("sms:?body=", 0), 0u) << link;
    ASSERT_NE(window().currentAlert(), nullptr);
    EXPECT_EQ(window().currentAlert()->title(), "Cannot Open");
    // Built from the plain localized text, so a message with "%20" in place of spaces does not
    // match.
    EXPECT_EQ(window().currentAlert()->message(),
              "No application on this computer could open sms:?body=" + ui::localized("Check out ZAVIRovidu url") +
                  ".");
    ASSERT_TRUE(window().dismissAlert(0));
    opens = true;
    opened.clear();
    ASSERT_TRUE(tapRow(table(), {4, 5}));
    // Decoding is for the alert alone; the link for the opener has to stay as it was the first
    // time.
    EXPECT_EQ(opened, std::vector<std::string>{link});
    EXPECT_EQ(window().currentAlert(), nullptr);
}

// Both rows show an alert first. Each is tapped once per button, since an alert is gone after its
// answer.
TEST_F(MoreScreen, RateAndGiftAlertsOpenTheStorePageOnlyWithTheirSecondButton) {
    struct Alert {
        IndexPath ip;
        const char* title;
        const char* message;
        std::vector<std::string> buttons;
    } alerts[] = {
        {{4, 3},
         "Thank you!",
         "We work very hard on Dudir. If it helps you tune, a rating or a review helps us a lot.",
         {"Not now", "Rate/Review"}},
        {{4, 4},
         "How to gift",
         "OK opens Dudir's store page in your browser. A store page seen in a browser has no gift button: to "
         "give Dudir, send your friend the page's address.",
         {"Not now", "OK"}},
    };
    presentSettings();
    for (const auto& a : alerts) {
        SCOPED_TRACE(a.title);
        for (int button : {0, 1}) {
            opened.clear();
            ASSERT_TRUE(tapRow(table(), a.ip));
            auto* alert = window().currentAlert();
            ASSERT_NE(alert, nullptr);
            EXPECT_EQ(alert->title(), a.title);
            EXPECT_EQ(alert->message(), a.message);
            EXPECT_EQ(alert->buttonTitles(), a.buttons);
            // The first button is the one that cancels, so leaving the alert that way opens
            // nothing.
            EXPECT_EQ(alert->cancelButtonIndex(), 0);
            window().dismissAlert(button);
            // Gives the loop a turn for whatever follows from the button before the links are
            // compared.
            turn();
            EXPECT_EQ(opened, button == 1 ? std::vector<std::string>{MoreViewController::kAppStoreURL}
                                          : std::vector<std::string>{});
        }
    }
    // The store page's link names the application too.
    EXPECT_NE(std::string(MoreViewController::kAppStoreURL).find("/app/dudir/"), std::string::npos);
}

// Every text a person reads or sends from this screen calls the application Dudir, never by
// another application's name.
TEST_F(MoreScreen, OutgoingTextsNameTheApplicationDudir) {
    // The cast matters: std::tolower is undefined for negative values, and the UTF-8 bytes of a
    // non-ASCII text are negative where char is signed.
    auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    const MailDraft mail = MoreViewController::shareMail();
    EXPECT_EQ(mail.subject, "Check out Dudir!");
    EXPECT_EQ(MoreViewController::shareText(), "Check out Dudir!");
    // Covers the plain texts and the links built from them. Percent encoding leaves letters alone,
    // so both names can be searched for in the links too.
    for (const std::string& text :
         {MoreViewController::shareText(), mail.subject, mail.body, MoreViewController::facebookShareURL(),
          MoreViewController::twitterShareURL(), MoreViewController::messageURL(),
          LinkOpener::mailtoURL(mail), std::string(MoreViewController::kAppStoreURL)}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(lower(text).find("zavirovidu"), std::string::npos);
        EXPECT_NE(lower(text).find("dudir"), std::string::npos);
    }
}

// What the desktop says about a link's scheme, from a stand-in xdg-mime on PATH that knows a
// handler for "fb" links only.
TEST(LinkOpenerSchemes, CanOpenAskTheDesktopForSchemesOtherThanTheWebAndMail) {
    const auto bin = testsupport::tempDir();
    // Prints a handler for exactly this one question and exits with 0 in either case, so the
    // answer lies in the output and not in the exit status.
    testsupport::writeFile(
        bin / "xdg-mime",
        "#!/bin/sh\n"
        "[ \"$1 $2 $3\" = \"query default x-scheme-handler/fb\" ] && echo facebook.desktop\n"
        "exit 0\n");
    std::filesystem::permissions(bin / "xdg-mime", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    // Copied before PATH is changed, since setenv() may invalidate the pointer.
    const std::string saved = path ? path : "";
    // Put in front, so this script is found before an installed xdg-mime; the rest of PATH stays
    // usable.
    setenv("PATH", (bin.string() + ":" + saved).c_str(), 1);
    // The script has no handler for http, https or mailto, so those can only be true without
    // asking it. "FB" shows that case does not matter in a scheme. A text with no colon, an empty
    // scheme and one with characters that no scheme may contain are all refused.
    struct Case {
        const char* url;
        bool opens;
    } cases[] = {{"fb://profile/100064218851520", true},
                 {"FB://profile/1", true},
                 {"twitter://user?screen_name=dudirtuner", false},
                 {"http://dudir.org/", true},
                 {"https://dudir.org/", true},
                 {"mailto:someone@example.org", true},
                 {"no scheme at all", false},
                 {"fb;rm -rf ~://x", false},
                 {":nothing", false}};
    for (const auto& c : cases) EXPECT_EQ(LinkOpener::canOpenURL(c.url), c.opens) << c.url;
    setenv("PATH", saved.c_str(), 1);
}
