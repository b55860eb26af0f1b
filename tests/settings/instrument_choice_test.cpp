// Choosing an instrument, a tuning and a transposition: the chooser's rows and details, where its
// rows lead, the families with the chosen one marked, the specific instruments' tunings with their
// target pitches, the wind keys, the transpositions; each choice written at once, shown by the
// screens below when they appear again, and the list read afresh where it may have changed.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "settings/choose_instrument_view_controller.h"
#include "settings/instrument_family_view_controller.h"
#include "settings/instrument_specific_view_controller.h"
#include "settings/transposing_view_controller.h"
#include "settings/wind_instrument_tunings_view_controller.h"
#include "tests/settings/settings_fixture.h"

using settingstest::SettingsTest;
using ui::Color;
using ui::IndexPath;
using Accessory = ui::TableViewCellAccessoryType;

namespace {

const Color kAccent = Color::rgb255(139, 206, 232);
const Color kMuted = Color::rgb255(116, 122, 130);
const Color kPlain = Color::rgb255(178, 178, 178);

// Catalogue rows the tests pick.
constexpr std::int64_t kDropD = 5;         // 6-String Guitar, second row
constexpr std::int64_t kOpenC6 = 21;       // 6-String Guitar, far down the list
constexpr std::int64_t kBbClarinet = 110;  // wind key "Bb"
constexpr std::int64_t kGuitarFamily = 1;

// Each test writes a choice into the model or the database first and opens the screen afterwards,
// so the screen starts from that state. The helpers walk the same navigation stack a user would,
// and later checks read the model back to see what a tap wrote.
class InstrumentChoice : public SettingsTest {
  protected:
    // Settings & More, then "Instrument Tunings".
    ChooseInstrumentViewController& openChooser() {
        presentSettings();
        EXPECT_TRUE(tapRow(*more().tableView, {0, 0}));
        auto* chooser = dynamic_cast<ChooseInstrumentViewController*>(top());
        EXPECT_NE(chooser, nullptr);
        return *chooser;
    }
    template <class T>
    T& pushed() {
        auto* screen = dynamic_cast<T*>(top());
        // On a mismatch the message names the screen that is really on top, or "nothing" when the
        // stack has none.
        EXPECT_NE(screen, nullptr) << (top() ? top()->className() : "nothing");
        return *screen;
    }
    // The guitar's tunings pushed on "Settings & More".
    std::shared_ptr<InstrumentSpecificViewController> showGuitarTunings() {
        // Skips the chooser and the family list, so the family ID and name that a tap there would
        // lead to are set by hand, before the push makes the screen load its list.
        auto specific = ui::ViewController::create<InstrumentSpecificViewController>();
        specific->instrumentFamilyID = kGuitarFamily;
        specific->instrumentFamily = "Guitar";
        presentSettings();
        nav_->pushViewController(specific, false);
        run(0.5);
        return specific;
    }
    // Walks sections and then rows in ascending order, so a result can be compared directly with a
    // literal list. Looking a cell up can bring its row into view, so scroll offsets have to be
    // read before this is called.
    std::vector<IndexPath> checked(ui::TableView& t) {
        std::vector<IndexPath> out;
        for (int s = 0; s < t.numberOfSections(); ++s)
            for (int r = 0; r < t.numberOfRows(s); ++r)
                if (auto* c = cell(t, {s, r}); c && c->accessoryType() == Accessory::Checkmark)
                    out.push_back({s, r});
        return out;
    }
};

}  // namespace

TEST_F(InstrumentChoice, ChooserWithNoTuningChecksTheFirstTypeAndShowsNoDetails) {
    // A tuning ID of -1 means that no tuning is chosen, which the chooser shows as "All
    // Instruments" being checked.
    model().updateUserChoicesWithTuningID(-1);
    auto& chooser = openChooser();
    auto& t = *chooser.tableView;
    // Read before any cell is looked up, since the lookups below may themselves scroll the table.
    EXPECT_EQ(t.contentOffset().y, 0);
    EXPECT_EQ(chooser.title(), "Instrument Tunings");
    ASSERT_EQ(t.numberOfSections(), 3);
    const char* headers[] = {"ALL INSTRUMENTS", "STRING INSTRUMENTS", "WIND INSTRUMENTS"};
    // The strings section has two rows because the transposition row follows "String Instruments"
    // there.
    const int rows[] = {1, 2, 1};
    for (int s = 0; s < 3; ++s) {
        EXPECT_EQ(chooser.titleForHeader(t, s), std::optional<std::string>(headers[s]));
        EXPECT_EQ(t.numberOfRows(s), rows[s]);
    }
    struct Row {
        IndexPath ip;
        const char* text;
        const char* identifier;
        Accessory accessory;
        int tag;
    } expected[] = {{{0, 0}, "All Instruments", "cell_default", Accessory::Checkmark, 1},
                    {{1, 0}, "String Instruments", "cell_style1", Accessory::DisclosureIndicator, 2},
                    {{2, 0}, "Wind Instruments", "cell_style1", Accessory::DisclosureIndicator, 3}};
    for (const auto& e : expected) {
        auto* c = cell(t, e.ip);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->textLabel().text(), e.text);
        EXPECT_EQ(c->reuseIdentifier(), e.identifier);
        EXPECT_EQ(c->accessoryType(), e.accessory) << e.text;
        EXPECT_EQ(c->tag(), e.tag);
        // A cell may have no detail label at all, which is as good as an empty one here; only an
        // existing label must be blank.
        if (c->detailTextLabel()) {
            EXPECT_EQ(detail(c), "") << e.text;
        }
    }
    EXPECT_EQ(checked(t), std::vector<IndexPath>({{0, 0}}));
    // The lookups above may have moved the table, so it goes back to the top to give the snapshot
    // a fixed position.
    t.scrollToRow({0, 0}, ui::TableViewScrollPosition::Top, false);
    keepSnapshot("chooser.png");
}

TEST_F(InstrumentChoice, ChooserDetailsForAStringAndAWindTuning) {
    struct Case {
        std::int64_t tuningID;
        const char* stringDetail;
        const char* windDetail;
        bool scrolledToWind;
    } cases[] = {{kDropD, "Guitar", "", false}, {kBbClarinet, "", "B♭", true}};
    // One tuning of each kind: the detail must appear on the row of the tuning's own type and
    // leave the other blank. Drop D gives "Guitar" on the strings row, while the clarinet's key
    // "Bb" gives "B♭" on the wind row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tuningID);
        model().updateUserChoicesWithTuningID(c.tuningID);
        auto& chooser = openChooser();
        auto& t = *chooser.tableView;
        // The scroll happens on appearing, before any row is brought into view here.
        EXPECT_EQ(t.contentOffset().y > 0, c.scrolledToWind);
        // The wind row counts as the selected item in the same case in which the table scrolls, so
        // the two expectations share one flag.
        EXPECT_EQ(chooser.indexPathIsSelectedItem({2, 0}), c.scrolledToWind);
        EXPECT_EQ(detail(cell(t, {1, 0})), c.stringDetail);
        EXPECT_EQ(detail(cell(t, {2, 0})), c.windDetail);
        // The accent colour is expected in both cases, even for the clarinet, where the strings
        // detail is empty.
        EXPECT_EQ(cell(t, {1, 0})->detailTextLabel()->textColor(), kAccent);
        EXPECT_EQ(cell(t, {0, 0})->accessoryType(), Accessory::None);
    }
}

TEST_F(InstrumentChoice, TranspositionRowDetail) {
    struct Case {
        std::int64_t transpositionID;
        const char* text;
        // The text is the signed shift: in these cases it equals 12 minus the ID, so 10 gives +2,
        // 15 gives -3 and 12 gives "off". ID 999 matches no transposition and must look exactly
        // like "off", muted colour included.
        Color colour;
    } cases[] = {{10, "+2", kAccent}, {15, "-3", kAccent}, {12, "off", kMuted}, {999, "off", kMuted}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        model().updateUserChoicesWithTranspositionID(c.transpositionID);
        auto& chooser = openChooser();
        auto* row = cell(*chooser.tableView, {1, 1});
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->textLabel().text(), "Transposition (tune down / capo)");
        EXPECT_EQ(row->textLabel().textColor(), Color::white());
        EXPECT_EQ(row->reuseIdentifier(), "cell_transpose");
        EXPECT_EQ(detail(row), c.text);
        EXPECT_EQ(row->detailTextLabel()->textColor(), c.colour);
    }
}

TEST_F(InstrumentChoice, ChooserRowsChooseNoTuningInPlaceOrLeadOn) {
    // Starting from a chosen tuning makes the effect of the first tap visible: the ID must go from
    // 5 to -1 and the "Guitar" detail must disappear without leaving the screen.
    model().updateUserChoicesWithTuningID(kDropD);
    auto& chooser = openChooser();
    ASSERT_TRUE(tapRow(*chooser.tableView, {0, 0}));
    EXPECT_EQ(model().getUserChoices().tuningID, -1);
    EXPECT_EQ(top(), &chooser);
    EXPECT_EQ(checked(*chooser.tableView), std::vector<IndexPath>({{0, 0}}));
    EXPECT_EQ(detail(cell(*chooser.tableView, {1, 0})), "");

    struct Lead {
        IndexPath ip;
        const char* className;
        const char* title;
    } leads[] = {{{1, 0}, "InstrumentFamilyViewController", "String Instruments"},
                 {{1, 1}, "TransposingViewController", "Transposition"},
                 {{2, 0}, "WindInstrumentTuningsViewController", "Wind Instruments"}};
    for (const auto& l : leads) {
        ASSERT_TRUE(tapRow(*chooser.tableView, l.ip));
        ASSERT_NE(top(), nullptr);
        EXPECT_STREQ(top()->className(), l.className);
        EXPECT_EQ(top()->title(), l.title);
        EXPECT_EQ(nav_->navigationBar().barStyle(), ui::BarStyle::Black);
        // The chooser has to be on top again before the next row is tapped.
        nav_->popViewController(false);
        run(0.5);
    }
}

TEST_F(InstrumentChoice, FamilyScreenMarksTheChosenFamily) {
    model().updateUserChoicesWithTuningID(kDropD);
    auto& chooser = openChooser();
    ASSERT_TRUE(tapRow(*chooser.tableView, {1, 0}));
    auto& family = pushed<InstrumentFamilyViewController>();
    auto& t = *family.tableView;
    // Guards the loop below, which would prove nothing if the guitar were the only family.
    ASSERT_GT(t.numberOfRows(0), 3);
    auto* guitar = cell(t, {0, 0});
    EXPECT_EQ(guitar->textLabel().text(), "Guitar");
    EXPECT_EQ(guitar->tag(), kGuitarFamily);
    // The detail joins the specific instrument's name and the tuning's name with a bar, so the
    // family row alone tells which guitar is meant.
    EXPECT_EQ(detail(guitar), "6-String Guitar | Drop D");
    EXPECT_EQ(guitar->detailTextLabel()->textColor(), kAccent);
    EXPECT_EQ(guitar->accessoryType(), Accessory::DisclosureIndicator);
    // Only the chosen family carries a detail; the others stay blank but keep their disclosure
    // arrow, as each still leads to a list.
    for (int r = 1; r < t.numberOfRows(0); ++r) {
        EXPECT_EQ(detail(cell(t, {0, r})), "") << r;
        EXPECT_EQ(cell(t, {0, r})->accessoryType(), Accessory::DisclosureIndicator) << r;
    }
}

TEST_F(InstrumentChoice, FamilyWithoutSpecificInstrumentsIsCheckedAndInert) {
    // The flag is changed before the family screen is opened, so the screen reads the guitar as a
    // family with nothing below it.
    ASSERT_TRUE(db().executeUpdate(
        "UPDATE InstrumentFamilies SET HasInstrumentSpecifics = 0 WHERE InstrumentFamilyID = 1"));
    model().updateUserChoicesWithTuningID(kDropD);
    auto& chooser = openChooser();
    ASSERT_TRUE(tapRow(*chooser.tableView, {1, 0}));
    auto& family = pushed<InstrumentFamilyViewController>();
    auto* guitar = cell(*family.tableView, {0, 0});
    // With no further list to open, the check mark takes the place of the arrow, and the detail
    // that would name a specific instrument stays empty.
    EXPECT_EQ(guitar->accessoryType(), Accessory::Checkmark);
    EXPECT_EQ(detail(guitar), "");
    // The tap is still delivered to the row; what must not happen is a push, so the family screen
    // stays on top.
    ASSERT_TRUE(tapRow(*family.tableView, {0, 0}));
    EXPECT_EQ(top(), &family);
}

TEST_F(InstrumentChoice, FamilyScreenWithAWindTuningMarksNothingAndDoesNotScroll) {
    model().updateUserChoicesWithTuningID(kBbClarinet);
    auto& chooser = openChooser();
    ASSERT_TRUE(tapRow(*chooser.tableView, {1, 0}));
    auto& family = pushed<InstrumentFamilyViewController>();
    // A wind tuning belongs to no string family, and the screen holds -1 for that. No row can
    // match it, hence no scroll, no mark and no detail.
    EXPECT_EQ(family.instrumentFamilyID, -1);
    // The offset is checked ahead of the cell lookups, which could move the table.
    EXPECT_EQ(family.tableView->contentOffset().y, 0);
    EXPECT_TRUE(checked(*family.tableView).empty());
    for (int r = 0; r < family.tableView->numberOfRows(0); ++r)
        EXPECT_EQ(detail(cell(*family.tableView, {0, r})), "");
}

TEST_F(InstrumentChoice, SpecificScreenChoosesTuningsInPlaceAndTheScreensBelowShowIt) {
    // With no tuning chosen, the list must open at the top with nothing checked, so the mark found
    // after the tap can only come from the tap.
    model().updateUserChoicesWithTuningID(-1);
    auto& chooser = openChooser();
    ASSERT_TRUE(tapRow(*chooser.tableView, {1, 0}));
    auto& family = pushed<InstrumentFamilyViewController>();
    ASSERT_TRUE(tapRow(*family.tableView, {0, 0}));
    auto& specific = pushed<InstrumentSpecificViewController>();
    auto& t = *specific.tableView;
    EXPECT_EQ(t.contentOffset().y, 0);
    EXPECT_EQ(specific.title(), "Guitar");
    ASSERT_GE(t.numberOfSections(), 2);
    EXPECT_EQ(specific.titleForHeader(t, 0), std::optional<std::string>("6-String Guitar"));
    EXPECT_EQ(specific.titleForHeader(t, 1), std::optional<std::string>("7-String Guitar"));
    EXPECT_TRUE(checked(t).empty());

    struct Row {
        IndexPath ip;
        const char* text;
        const char* detail;
    } rows[] = {{{0, 0}, "Standard", "(E2 A2 D3 G3 B3 E4)"},
                {{0, 1}, "Drop D", "(D2 A2 D3 G3 B3 E4)"},
                {{0, 4}, "Open D", "(D2 A2 D3 F♯3 A3 D4)"}};
    for (const auto& r : rows) {
        auto* c = cell(t, r.ip);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->textLabel().text(), r.text);
        EXPECT_EQ(detail(c), r.detail);
        EXPECT_EQ(c->detailTextLabel()->textColor(), kPlain);
        EXPECT_EQ(c->style(), ui::TableViewCellStyle::Subtitle);
        EXPECT_EQ(c->imageView().image(), nullptr);
    }
    // Choosing writes to the model at once and moves the mark in place. The screen is not popped,
    // so the user can go on comparing tunings.
    ASSERT_TRUE(tapRow(t, {0, 1}));
    EXPECT_EQ(model().getUserChoices().tuningID, kDropD);
    EXPECT_EQ(top(), &specific);
    EXPECT_EQ(checked(t), std::vector<IndexPath>({{0, 1}}));
    // The cell's tag carries the tuning's ID: row 1 has tag 5, the same number the model now
    // holds.
    EXPECT_EQ(cell(t, {0, 1})->tag(), kDropD);
    t.scrollToRow({0, 0}, ui::TableViewScrollPosition::Top, false);
    keepSnapshot("specific.png");

    // Back down the stack: each screen shows the choice when it appears again.
    nav_->popViewController(false);
    // Lets the run loop turn after the pop, so the uncovered screen has appeared and refreshed
    // before its cells are read.
    run(0.5);
    EXPECT_EQ(detail(cell(*family.tableView, {0, 0})), "6-String Guitar | Drop D");
    nav_->popViewController(false);
    run(0.5);
    EXPECT_EQ(detail(cell(*chooser.tableView, {1, 0})), "Guitar");
    // The check mark set while no tuning was chosen must be gone, or two rows would seem to be in
    // force at once.
    EXPECT_EQ(cell(*chooser.tableView, {0, 0})->accessoryType(), Accessory::None);
    nav_->popViewController(false);
    run(0.5);
    EXPECT_EQ(detail(cell(*more().tableView, {0, 0})), "String Instruments");  // the tuning's own type
}

TEST_F(InstrumentChoice, SpecificScreenScrollsToAChosenTuningFarDown) {
    model().updateUserChoicesWithTuningID(kOpenC6);
    auto& chooser = openChooser();
    ASSERT_TRUE(tapRow(*chooser.tableView, {1, 0}));
    auto& family = pushed<InstrumentFamilyViewController>();
    ASSERT_TRUE(tapRow(*family.tableView, {0, 0}));
    auto& specific = pushed<InstrumentSpecificViewController>();
    auto& t = *specific.tableView;
    // Cells exist only for rows laid out at the current offset, so the layout is brought up to
    // date before they are asked for.
    t.layoutIfNeeded();
    ASSERT_GT(t.contentOffset().y, 0);
    // Asks the table itself instead of using the cell helper, which could scroll the row into view
    // and hide a missing scroll. Row 20 is the 21st in the section, and its tag is 21 as well.
    ASSERT_NE(t.cellForRow({0, 20}), nullptr);
    EXPECT_EQ(t.cellForRow({0, 20})->tag(), kOpenC6);
    EXPECT_EQ(t.cellForRow({0, 20})->accessoryType(), Accessory::Checkmark);
}

// The tuning lists spell the strings' notes by the notation chosen (the catalogue writes them as the
// Mixed row does), as the tuner will name them; a wind key is part of an instrument's name
// ("Clarinet in B♭") and keeps its letters.
TEST_F(InstrumentChoice, TuningListsSpellTheStringsByTheNotationChosen) {
    // Drop B alone tells the three notations apart: its fifth note is A♭3, G♯3 and A♭3 in turn,
    // and its second F♯2, F♯2 and G♭2. C Standard reads the same under 0 and 2, but its B♭2 and
    // E♭3 become A♯2 and D♯3 under 1.
    constexpr std::int64_t kDropB = 19, kCStandard = 18;
    struct Case {
        std::int64_t notation;
        const char* dropB;
        const char* cStandard;
    } cases[] = {
        {0, "(B1 F♯2 B2 E3 A♭3 C♯4)", "(C2 F2 B♭2 E♭3 G3 C4)"},
        {1, "(B1 F♯2 B2 E3 G♯3 C♯4)", "(C2 F2 A♯2 D♯3 G3 C4)"},
        {2, "(B1 G♭2 B2 E3 A♭3 D♭4)", "(C2 F2 B♭2 E♭3 G3 C4)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.notation);
        model().updateUserChoicesWithNotation(c.notation);
        model().updateUserChoicesWithTuningID(kDropB);
        auto& t = *showGuitarTunings()->tableView;
        // Keyed by the cell's tag, so the two tunings are found by ID wherever they stand in the
        // list. A tuning that is not listed yields an empty string, which fails the comparison.
        std::map<std::int64_t, std::string> details;
        for (int r = 0; r < t.numberOfRows(0); ++r)
            if (auto* row = cell(t, {0, r})) details[row->tag()] = detail(row);
        EXPECT_EQ(details[kDropB], c.dropB);
        EXPECT_EQ(details[kCStandard], c.cStandard);

        // The same clarinet row is read under each notation and must not change: even with sharps
        // chosen it stays "B♭" and never becomes "A♯".
        auto wind = ui::ViewController::create<WindInstrumentTuningsViewController>();
        nav_->pushViewController(wind, false);
        run(0.5);
        auto* clarinet = cell(*wind->tableView, {0, 9});
        ASSERT_NE(clarinet, nullptr);
        EXPECT_EQ(clarinet->textLabel().text(), "B♭");
        EXPECT_EQ(detail(clarinet), "Clarinet in B♭");
    }
}

TEST_F(InstrumentChoice, SpecificScreenReadsTheTuningsAfreshAndIgnoresRowsThatAreGone) {
    model().updateUserChoicesWithTuningID(-1);
    auto specific = showGuitarTunings();
    auto& t = *specific->tableView;
    // The count is taken before the delete, so it names rows the table still believes in.
    const int rows = t.numberOfRows(0);
    ASSERT_GT(rows, 2);
    // The 6-string guitar's tunings vanish after the table counted them: a tap on a counted row
    // writes nothing and a cell for it is empty.
    ASSERT_TRUE(db().executeUpdate("DELETE FROM Tunings WHERE InstrumentSpecificID = 1"));
    // Calls the screen's handler directly, as a tap on the stale row would. Taking the row from an
    // old list could write Drop D's ID, 5; the model must keep -1.
    specific->didSelectRow(t, {0, 1});
    EXPECT_EQ(model().getUserChoices().tuningID, -1);
    EXPECT_EQ(specific->cellForRow(t, {0, rows - 1})->textLabel().text(), "");
    EXPECT_FALSE(specific->indexPathIsSelectedItem({0, 1}));
    // A section far past the end must be answered with false just like a vanished row, not used as
    // an index.
    EXPECT_FALSE(specific->indexPathIsSelectedItem({99, 0}));
    // Only a reload makes the table count again, and it then finds the first section empty.
    t.reloadData();
    EXPECT_EQ(t.numberOfRows(0), 0);
}

TEST_F(InstrumentChoice, WindScreenListsKeysWithSignsAndChoosesInPlace) {
    model().updateUserChoicesWithTuningID(-1);
    auto& chooser = openChooser();
    ASSERT_TRUE(tapRow(*chooser.tableView, {2, 0}));
    auto& wind = pushed<WindInstrumentTuningsViewController>();
    auto& t = *wind.tableView;
    EXPECT_EQ(wind.title(), "Wind Instruments");
    // Rows count from zero, so 9 is the tenth. The position is separate from the tuning's ID, 110,
    // which the cell carries as its tag.
    const int clarinet = 9;  // tenth in display order
    auto* c = cell(t, {0, clarinet});
    ASSERT_NE(c, nullptr);
    // The catalogue spells this key "Bb"; the screen shows the flat sign in its place.
    EXPECT_EQ(c->textLabel().text(), "B♭");
    EXPECT_EQ(detail(c), "Clarinet in B♭");
    EXPECT_EQ(c->detailTextLabel()->textColor(), kPlain);
    EXPECT_EQ(c->tag(), kBbClarinet);
    EXPECT_TRUE(checked(t).empty());
    ASSERT_TRUE(tapRow(t, {0, clarinet}));
    EXPECT_EQ(model().getUserChoices().tuningID, kBbClarinet);
    EXPECT_EQ(top(), &wind);
    EXPECT_EQ(checked(t), std::vector<IndexPath>({{0, clarinet}}));
    nav_->popViewController(false);
    run(0.5);
    EXPECT_EQ(detail(cell(*chooser.tableView, {2, 0})), "B♭");
}

TEST_F(InstrumentChoice, ChooserWithFewerTypesShowsNoRowForAMissingType) {
    // The cases build on each other, since the second delete runs on a database already without
    // the wind type. The sections remain in both: with every type gone only the transposition row
    // is left, giving 0, 1 and 0 rows.
    struct Case {
        const char* sql;
        std::vector<int> rows;
    } cases[] = {{"DELETE FROM InstrumentTypes WHERE InstrumentTypeID = 3", {1, 2, 0}},
                 {"DELETE FROM InstrumentTypes", {0, 1, 0}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        ASSERT_TRUE(db().executeUpdate(c.sql));
        auto& chooser = openChooser();
        auto& t = *chooser.tableView;
        for (int s = 0; s < 3; ++s) EXPECT_EQ(t.numberOfRows(s), c.rows[s]) << s;
        // The transposition row is still there and still leads on; taps past the end do nothing.
        const int transposition = c.rows[1] - 1;
        EXPECT_EQ(cell(t, {1, transposition})->textLabel().text(), "Transposition (tune down / capo)");
        // Section 2 is empty in both cases and section 5 does not exist. The handler is called
        // directly because the table has no such rows to tap.
        chooser.didSelectRow(t, {2, 0});
        chooser.didSelectRow(t, {5, 3});
        EXPECT_EQ(top(), &chooser);
        ASSERT_TRUE(tapRow(t, {1, transposition}));
        EXPECT_STREQ(top()->className(), "TransposingViewController");
    }
}

TEST_F(InstrumentChoice, TranspositionScreenTextsChoiceAndScroll) {
    model().updateUserChoicesWithTranspositionID(12);
    auto& chooser = openChooser();
    ASSERT_TRUE(tapRow(*chooser.tableView, {1, 1}));
    auto& screen = pushed<TransposingViewController>();
    auto& t = *screen.tableView;
    ASSERT_EQ(t.numberOfRows(0), 13);
    // The shift falls by one per row; in these rows it is 7 minus the row number, so row 2 is +5,
    // row 7 is "off" and row 10 is -3.
    struct Row {
        int row;
        const char* text;
        const char* name;
    } rows[] = {{2, "+5", "capo 5th fret"},
                {7, "off", "no transposition"},
                {10, "-3", "tune down 1½ steps (C♯ tuning)"}};
    for (const auto& r : rows) {
        auto* c = cell(t, {0, r.row});
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->textLabel().text(), r.text);
        EXPECT_EQ(detail(c), r.name);
        EXPECT_EQ(c->detailTextLabel()->textColor(), kPlain);
        EXPECT_EQ(c->reuseIdentifier(), "cell_value1");
    }
    EXPECT_EQ(checked(t), std::vector<IndexPath>({{0, 7}}));

    // A tap writes the row's transposition; the checked row again writes it again and keeps it.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(tapRow(t, {0, 5}));
        EXPECT_EQ(model().getUserChoices().transpositionID, 10);
        EXPECT_EQ(checked(t), std::vector<IndexPath>({{0, 5}}));
        EXPECT_EQ(top(), &screen);
    }
    // A row out of view is chosen by its record, not by a cell that is not there.
    t.scrollToRow({0, 0}, ui::TableViewScrollPosition::Top, false);
    t.layoutIfNeeded();
    // Makes sure that the last row really has no cell; otherwise the next call would not show that
    // the choice is made without one.
    ASSERT_EQ(t.cellForRow({0, 12}), nullptr);
    screen.didSelectRow(t, {0, 12});
    // ID 17 belongs to row 12, and 12 - 17 gives the "-5" that the chooser shows after the pop.
    EXPECT_EQ(model().getUserChoices().transpositionID, 17);
    nav_->popViewController(false);
    run(0.5);
    EXPECT_EQ(detail(cell(*chooser.tableView, {1, 1})), "-5");
}

TEST_F(InstrumentChoice, TranspositionScreenScrollsToTheChosenRowOrNowhere) {
    struct Case {
        std::int64_t id;
        // ID 17 is the last of the 13 rows, so reaching it needs a scroll. ID 999 matches no row,
        // so the table must stay at the top with nothing checked.
        bool scrolls;
    } cases[] = {{17, true}, {999, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        model().updateUserChoicesWithTranspositionID(c.id);
        auto& chooser = openChooser();
        ASSERT_TRUE(tapRow(*chooser.tableView, {1, 1}));
        auto& screen = pushed<TransposingViewController>();
        auto& t = *screen.tableView;
        t.layoutIfNeeded();
        // Offset and visible cell are checked before the call to checked, whose lookups could
        // scroll the table.
        EXPECT_EQ(t.contentOffset().y > 0, c.scrolls);
        if (c.scrolls) {
            EXPECT_NE(t.cellForRow({0, 12}), nullptr);
        }
        EXPECT_EQ(checked(t).size(), c.scrolls ? 1u : 0u);
    }
}
