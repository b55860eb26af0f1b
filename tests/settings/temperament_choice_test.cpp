// Choosing a temperament: the hub's rows, checkmark and details for the temperament in use (equal,
// a modern or historical one, one of the user's, one deleted), the families and temperament lists,
// each choice written at once with the pitch tables rebuilt, the offset chart row, the hand-over of
// the navigation delegate to the user temperaments and back, and the compact Settings screen.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "dudir/frequency_and_pitch.h"
#include "platform/ui/text.h"
#include "settings/calibration_view_controller.h"
#include "settings/offset_chart_view_controller.h"
#include "settings/settings_screens.h"
#include "settings/settings_view_controller.h"
#include "settings/temperament_view_controllers.h"
#include "settings/user_temperament_view_controller.h"
#include "tests/settings/installed_settings_fixture.h"

using settingstest::InstalledSettingsTest;
using settingstest::SettingsTest;
using ui::IndexPath;
using Accessory = ui::TableViewCellAccessoryType;

namespace {

// Catalogue rows the tests pick.
constexpr std::int64_t kWerckmeister3 = 30;  // German Well Temperaments (13), type 4; C +11.73
constexpr std::int64_t kGermanWell = 13;
constexpr std::int64_t kGuitarE = 80;        // Guitar (3), type 2
constexpr std::int64_t kGuitarFamily = 3;

// Fixture for the temperament screens. The helpers read state back through the visible cells, the
// stored choice and the pitch tables, so a test can compare all three after a single tap.
class TemperamentScreens : public InstalledSettingsTest {
  protected:
    TemperamentsViewController& openHub() {
        presentSettings();
        EXPECT_TRUE(tapRow(*more().tableView, {0, 2}));
        return pushed<TemperamentsViewController>();
    }
    // Checks that the screen now on top is a T and returns it. On a mismatch the failure message
    // carries the class name of the screen that is there, or "nothing" for an empty stack.
    template <class T>
    T& pushed() {
        auto* screen = dynamic_cast<T*>(top());
        EXPECT_NE(screen, nullptr) << (top() ? top()->className() : "nothing");
        return *screen;
    }
    // Walks the sections and rows in order, so the result is sorted by section, then row.
    // Comparing it with a one-element vector proves both that the expected row has the checkmark
    // and that no other row has one.
    std::vector<IndexPath> checked(ui::TableView& t) {
        std::vector<IndexPath> out;
        for (int s = 0; s < t.numberOfSections(); ++s)
            for (int r = 0; r < t.numberOfRows(s); ++r)
                if (auto* c = cell(t, {s, r}); c && c->accessoryType() == Accessory::Checkmark) out.push_back({s, r});
        return out;
    }
    std::int64_t inUse() { return model().getUserChoices().temperamentID; }
    // The cents the tuner reads for C4 tuned `cents` away from equal temperament.
    float readC4(double cents) {
        // A start value far from any expected reading: if the lookup left it untouched, the
        // tolerance checks of the callers would fail.
        float error = 999;
        // C4 lies nine semitones below A4, so 440 * 2^(-9/12) is about 261.63 Hz. With cents =
        // 11.73 the second factor is about 1.0068, which gives about 263.40 Hz. The calculation
        // assumes a concert A of 440.
        const double hz = 440.0 * std::pow(2.0, -9.0 / 12.0) * std::pow(2.0, cents / 1200.0);
        PitchEntry e = pitches_->closestPitchForFrequency(static_cast<float>(hz), &error);
        // The cents mean something only against the right note, so a reading taken from a
        // neighbouring note or octave fails here.
        EXPECT_EQ(e.noteLetter + std::to_string(e.octave), "C4");
        return error;
    }
    // Gives an empty string both when there is no screen and when the screen has no right item, so
    // callers can compare titles without a null check.
    std::string rightItem() {
        auto* vc = top();
        return vc && vc->navigationItem().rightBarButtonItem ? vc->navigationItem().rightBarButtonItem->title() : "";
    }

};

}  // namespace

TEST_F(TemperamentScreens, HubShowsTheTemperamentInUseWhereItBelongs) {
    // Inserted before the table below is built, because the "user" row needs the id the database
    // hands out. The -1 stands for a temperament that has no row yet; a successful insert returns
    // a positive id.
    const std::int64_t mine =
        model().insertNewTemperament([] {
            Temperament t;
            t.temperamentID = -1;
            t.name = "Mine";
            t.temperamentFamilyID = 1;
            t.E = "-14";
            return t;
        }());
    ASSERT_GT(mine, 0);
    // One temperament in use and what the hub must show for it: details[s] is the detail text
    // expected in section s. At most one of them is filled, and an id without a row (9999) gives
    // neither a checkmark nor a name.
    struct Row {
        const char* what;
        std::int64_t id;
        bool equalChecked;
        const char* details[5];
    } rows[] = {
        {"equal", 1, true, {"", "", "", "", ""}},
        {"modern", kGuitarE, false, {"", "Guitar (E)", "", "", ""}},
        {"historical", kWerckmeister3, false, {"", "", "Werckmeister III (1691)", "", ""}},
        {"user", mine, false, {"", "", "", "Mine", ""}},
        {"no such row", 9999, false, {"", "", "", "", ""}},
    };
    auto& hub = openHub();
    auto& t = *hub.tableView;
    EXPECT_EQ(hub.title(), "Temperaments");
    ASSERT_EQ(t.numberOfSections(), 5);
    const char* texts[] = {"Equal Temperament", "Sweeter Tunings", "Temperaments", "Custom Offsets", "Offset Charts"};
    for (int s = 0; s < 5; ++s) {
        EXPECT_EQ(t.numberOfRows(s), 1);
        EXPECT_EQ(cell(t, {s, 0})->textLabel().text(), texts[s]);
        EXPECT_EQ(hub.titleForHeader(t, s), std::nullopt);
        EXPECT_TRUE(hub.titleForFooter(t, s).has_value());
        // Section 0 has no fixed accessory, since its checkmark depends on the temperament in use.
        // It is compared with itself here, which holds trivially, and is really checked in the
        // loop over the rows below.
        EXPECT_EQ(cell(t, {s, 0})->accessoryType(), s == 0 ? cell(t, {0, 0})->accessoryType() : Accessory::DisclosureIndicator);
    }
    EXPECT_EQ(hub.titleForFooter(t, 3), std::optional<std::string>("Create and save your own temperaments."));
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // The choice goes straight to the model, behind the hub's back. Calling viewWillAppear by
        // hand then makes the same hub read it again, as it would on returning to the screen.
        model().updateUserChoicesWithTemperamentID(r.id);
        hub.viewWillAppear(false);
        EXPECT_EQ(cell(t, {0, 0})->accessoryType(), r.equalChecked ? Accessory::Checkmark : Accessory::None);
        for (int s = 0; s < 5; ++s) EXPECT_EQ(detail(cell(t, {s, 0})), r.details[s]) << "section " << s;
    }
}

TEST_F(TemperamentScreens, AHistoricalTemperamentChosenThroughTheScreensMovesTheTables) {
    auto& hub = openHub();
    EXPECT_NEAR(readC4(11.73), 11.73, 0.05);  // equal temperament: C tuned to Werckmeister III is sharp
    ASSERT_TRUE(tapRow(*hub.tableView, {2, 0}));
    auto& families = pushed<TemperamentSelectViewController>();
    EXPECT_EQ(families.title(), "Temperaments");
    EXPECT_EQ(families.navigationItem().rightBarButtonItem ? families.navigationItem().rightBarButtonItem->title() : "",
              "Done");
    int row = -1;
    for (int r = 0; r < families.tableView->numberOfRows(0); ++r) {
        EXPECT_EQ(detail(cell(*families.tableView, {0, r})), "");
        // The row is found by its tag, which holds the family's id, so the test does not depend on
        // where the catalogue places the family. If it is missing, row stays -1 and the assertion
        // after the loop stops the test.
        if (cell(*families.tableView, {0, r})->tag() == kGermanWell) row = r;
    }
    ASSERT_GE(row, 0);
    ASSERT_TRUE(tapRow(*families.tableView, {0, row}));
    auto& list = pushed<TemperamentChoiceViewController>();
    EXPECT_EQ(list.title(), "German Well Temperaments");
    // Equal temperament is still in use and is not in this family, so no row may carry the
    // checkmark yet.
    EXPECT_TRUE(checked(*list.tableView).empty());
    int w3 = -1;
    for (int r = 0; r < list.tableView->numberOfRows(0); ++r)
        if (cell(*list.tableView, {0, r})->tag() == kWerckmeister3) w3 = r;
    ASSERT_GE(w3, 0);
    auto* c = cell(*list.tableView, {0, w3});
    EXPECT_EQ(c->reuseIdentifier(), "cell_stylesubtitle");
    EXPECT_EQ(c->detailTextLabel()->textColor(), ui::Color::rgb255(164, 164, 164));
    ASSERT_TRUE(tapRow(*list.tableView, {0, w3}));
    EXPECT_EQ(inUse(), kWerckmeister3);
    EXPECT_EQ(checked(*list.tableView), (std::vector<IndexPath>{IndexPath{0, w3}}));
    EXPECT_NEAR(readC4(11.73), 0.0, 0.05);  // now in tune
    keepSnapshot("temperament-list-iphone.png");

    // Back up: the family list names it on its family only, the hub in its type's row.
    nav_->popViewController(false);
    run(1);
    // These are the rows of the family screen opened earlier, not of a new one, so they must have
    // followed a choice made on the screen above it.
    for (int r = 0; r < families.tableView->numberOfRows(0); ++r)
        EXPECT_EQ(detail(cell(*families.tableView, {0, r})), r == row ? "Werckmeister III (1691)" : "") << r;
    nav_->popViewController(false);
    run(1);
    // A temperament of type 4 is named in section 2; the row for type 2 in section 1 has to stay
    // empty.
    EXPECT_EQ(detail(cell(*hub.tableView, {2, 0})), "Werckmeister III (1691)");
    EXPECT_EQ(detail(cell(*hub.tableView, {1, 0})), "");
    EXPECT_EQ(cell(*hub.tableView, {0, 0})->accessoryType(), Accessory::None);

    // Equal temperament again from the hub's first row.
    ASSERT_TRUE(tapRow(*hub.tableView, {0, 0}));
    EXPECT_EQ(inUse(), 1);
    EXPECT_EQ(cell(*hub.tableView, {0, 0})->accessoryType(), Accessory::Checkmark);
    EXPECT_NEAR(readC4(11.73), 11.73, 0.05);
}

TEST_F(TemperamentScreens, ModernFamiliesAndATypeWithoutFamilies) {
    // Chosen before any screen opens, so the names below are what the screens show at first, not
    // the result of a refresh.
    model().updateUserChoicesWithTemperamentID(kGuitarE);
    auto& hub = openHub();
    ASSERT_TRUE(tapRow(*hub.tableView, {1, 0}));
    auto& families = pushed<TemperamentSelectViewController>();
    EXPECT_EQ(families.title(), "Sweeter Tunings");
    // One row for each modern family of the catalogue, in its order; the Guitar family's names the
    // temperament in use, no other row names anything.
    const auto modern = model().getTemperamentFamiliesByTemperamentTypeID(2);
    // With a single family, the check that no other row names a temperament would have nothing to
    // test.
    ASSERT_GT(modern.size(), 1u);
    ASSERT_EQ(families.tableView->numberOfRows(0), static_cast<int>(modern.size()));
    int guitarRows = 0;
    for (int r = 0; r < families.tableView->numberOfRows(0); ++r) {
        auto* c = cell(*families.tableView, {0, r});
        ASSERT_TRUE(c) << r;
        EXPECT_EQ(c->tag(), modern[static_cast<std::size_t>(r)].temperamentFamilyID) << r;
        EXPECT_EQ(c->textLabel().text(), modern[static_cast<std::size_t>(r)].name.value_or("")) << r;
        // The comparison adds 1 for the Guitar row and 0 for the others. Without this count, a
        // list lacking the Guitar family could pass the detail check below with nothing but empty
        // texts.
        guitarRows += c->tag() == kGuitarFamily;
        EXPECT_EQ(detail(c), c->tag() == kGuitarFamily ? "Guitar (E)" : "") << r;
        EXPECT_EQ(c->accessoryType(), Accessory::DisclosureIndicator);
    }
    EXPECT_EQ(guitarRows, 1);
    // A type the catalogue has no families of: an empty list without a title.
    auto empty = ui::ViewController::create<TemperamentSelectViewController>(99);
    // Nothing presents this controller, so its view is asked for by hand before the table is read.
    empty->view();
    EXPECT_EQ(empty->tableView->numberOfRows(0), 0);
    EXPECT_EQ(empty->title(), "");
}

TEST_F(TemperamentScreens, OffsetChartRowPushesTheChart) {
    auto& hub = openHub();
    ASSERT_TRUE(tapRow(*hub.tableView, {4, 0}));
    // Called only for its check that the chart screen is on top; the returned reference is not
    // needed.
    pushed<OffsetChartViewController>();
    EXPECT_EQ(rightItem(), "Done");
}

// Every temperament's description shows whole in its row on every device: one that does not fit on
// one line beside the checkmark wraps and the row grows (Bach/Lehman's was cut on a 3.5-inch iPhone,
// "… B♭–F w…"); the name above it and the row's neighbours keep clear of it.
class TemperamentScreensOnDevice : public TemperamentScreens,
                                   public testing::WithParamInterface<const char*> {
  protected:
    const char* deviceName() const override { return GetParam(); }
};

// Pushes the list of each modern and historical family in turn and checks the laid-out frames of
// every row against the height its description needs. The whole test runs once for each device
// name in the instantiation below.
TEST_P(TemperamentScreensOnDevice, DescriptionsShowWholeInTheirRows) {
    constexpr std::int64_t kBachLehman = 40;
    const bool pad = std::string(GetParam()) == "ipad", narrowest = std::string(GetParam()) == "iphone35";
    model().updateUserChoicesWithTemperamentID(kBachLehman);  // its row carries the checkmark
    presentSettings();
    int families = 0, wrapped = 0;
    for (std::int64_t type : {2, 4}) {
        for (const auto& family : model().getTemperamentFamiliesByTemperamentTypeID(type)) {
            // The list is created from the family's id and pushed directly, which spares the way
            // through the hub and the family screen for each family.
            auto list =
                ui::ViewController::create<TemperamentChoiceViewController>(family.temperamentFamilyID);
            nav_->pushViewController(list, false);
            run(1);
            ++families;
            ui::TableView& table = *list->tableView;
            for (int r = 0; r < table.numberOfRows(0); ++r) {
                ui::TableViewCell* c = cell(table, {0, r});
                ASSERT_NE(c, nullptr);
                SCOPED_TRACE(c->textLabel().text());
                const ui::Label& d = *c->detailTextLabel();
                ASSERT_FALSE(d.text().empty());
                const ui::Rect row = table.rectForRow({0, r});
                // The cell must fill exactly the rectangle the table reserves for it; otherwise a
                // grown row could overlap its neighbours.
                EXPECT_EQ(c->frame(), row);
                const ui::Rect text = c->textLabel().frame(), detail = d.frame();
                // Measures the description at the width its label really has. If the text needed
                // 32 points and the label were 16 high, the check would fail at 32 > 16.5; the
                // half point only absorbs rounding.
                const double needed = ui::measureText(d.text(), d.font(), {detail.width(), 0}, true).height;
                EXPECT_LE(needed, detail.height() + 0.5) << ui::toString(detail);
                EXPECT_LE(text.maxY(), detail.minY());
                EXPECT_GE(text.minY(), 0);
                EXPECT_LE(detail.maxY(), row.height());
                const ui::Rect mark = c->accessoryRect();
                // The content has to end before the checkmark begins. A row without an accessory
                // has an empty rectangle, and the row's full width is then the limit.
                EXPECT_LE(c->contentView().frame().maxX(), mark.isEmpty() ? row.width() : mark.minX());
                // A row taller than the default height counts as wrapped; the total is judged
                // after the loops.
                if (row.height() > ui::TableViewCell::kDefaultHeight) ++wrapped;
                if (c->tag() == kBachLehman) {
                    EXPECT_EQ(c->accessoryType(), Accessory::Checkmark);
                    // Two lines on the narrowest window.
                    EXPECT_TRUE(!narrowest || row.height() > ui::TableViewCell::kDefaultHeight);
                }
            }
            // Taken off again before the next family, so each list is laid out on the same stack.
            nav_->popViewController(false);
            run(1);
        }
    }
    // Guards against passing without having looked at anything, for instance if the catalogue
    // returned no families.
    EXPECT_GT(families, 5);
    // Reads as "on an iPad, no row wrapped"; on the phones it holds whatever the count is.
    EXPECT_TRUE(!pad || wrapped == 0) << wrapped << " rows wrapped on an iPad";
}

// The lambda makes the device name the last part of the test's name, so a failure shows at once
// which window it belongs to. Such names must be unique and free of characters like spaces or
// hyphens.
INSTANTIATE_TEST_SUITE_P(WindowClasses, TemperamentScreensOnDevice,
                         testing::Values("iphone35", "iphone", "ipad"),
                         [](const testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

TEST_F(TemperamentScreens, UserTemperamentsTakeTheNavigationDelegateAndGiveItBack) {
    auto& hub = openHub();
    // Remembered before the tap, because opening the user temperaments replaces it; the comparison
    // after the pop needs the earlier delegate.
    auto moreDelegate = nav_->delegate();
    ASSERT_TRUE(tapRow(*hub.tableView, {3, 0}));
    auto& list = pushed<UserTemperamentViewController>();
    // The cast selects the list's delegate base, so both sides are pointers of the same type. With
    // several base classes that address can differ from the address of the object itself.
    EXPECT_EQ(nav_->delegate().get(), static_cast<ui::NavigationControllerDelegate*>(&list));
    EXPECT_EQ(rightItem(), "Edit");  // its own, not the hub's "Done"
    EXPECT_EQ(list.navigationItem().leftBarButtonItem, nullptr);
    nav_->popViewController(true);
    run(1);
    EXPECT_EQ(nav_->delegate(), moreDelegate);
    EXPECT_EQ(rightItem(), "Done");
    ASSERT_TRUE(tapRow(*hub.tableView, {2, 0}));
    EXPECT_EQ(rightItem(), "Done");  // the next screen gets "Done" from Settings & More again
}

TEST_F(TemperamentScreens, CompactSettingsScreenShowsAndWritesTheTuningSettings) {
    // Both values are stored before the screen exists and differ from those set later in the test,
    // so each later check sees a real change.
    model().updateUserChoicesWithNotation(2);
    model().updateUserChoicesWithCalibration(441.5);
    // Builds its own host and navigation stack around the compact screen instead of calling
    // presentSettings(). They are stored in the fixture's members, and the host becomes the
    // window's root before it presents anything.
    host_ = ui::ViewController::create<settingstest::HostScreen>();
    window().setRootViewController(host_);
    auto settings = ui::ViewController::create<SettingsViewController>();
    nav_ = ui::ViewController::create<ui::NavigationController>(settings);
    host_->presentViewController(nav_, false);
    run(1);
    auto& t = *settings->tableView;
    EXPECT_EQ(settings->title(), "Settings");
    ASSERT_EQ(t.numberOfSections(), 2);
    EXPECT_EQ(settings->titleForHeader(t, 0), std::optional<std::string>("Advanced"));
    EXPECT_EQ(settings->titleForHeader(t, 1), std::optional<std::string>("Notation"));
    EXPECT_EQ(t.numberOfRows(0), 2);
    EXPECT_EQ(t.numberOfRows(1), 3);
    EXPECT_EQ(detail(cell(t, {0, 0})), "Equal Temperament");
    EXPECT_EQ(detail(cell(t, {0, 1})), "441.500");
    EXPECT_EQ(cell(t, {1, 0})->textLabel().text(), "Mixed (♯/♭)");
    // The notation rows stand in the order of the stored values: notation 2 is checked in row 2,
    // and tapping row 0 below stores 0.
    EXPECT_EQ(checked(t), (std::vector<IndexPath>{IndexPath{1, 2}}));
    ASSERT_TRUE(tapRow(t, {1, 0}));
    EXPECT_EQ(model().getUserChoices().notation, 0);
    EXPECT_EQ(checked(t), (std::vector<IndexPath>{IndexPath{1, 0}}));
    // Choosing a notation moves the checkmark but opens no other screen.
    EXPECT_EQ(top(), settings.get());

    // The rows lead to the temperaments and the calibration, and their values follow on return.
    ASSERT_TRUE(tapRow(t, {0, 1}));
    pushed<CalibrationViewController>();
    // Written while the calibration screen covers the Settings screen, so the new texts can appear
    // only if Settings reads its values again when it returns.
    model().updateUserChoicesWithCalibration(432);
    model().updateUserChoicesWithTemperamentID(kWerckmeister3);
    nav_->popViewController(false);
    run(1);
    EXPECT_EQ(detail(cell(t, {0, 1})), "432.000");
    EXPECT_EQ(detail(cell(t, {0, 0})), "Werckmeister III (1691)");
    ASSERT_TRUE(tapRow(t, {0, 0}));
    pushed<TemperamentsViewController>();
    // An id without a row: the detail must become empty, not keep the name shown before.
    model().updateUserChoicesWithTemperamentID(9999);
    nav_->popViewController(false);
    run(1);
    EXPECT_EQ(detail(cell(t, {0, 0})), "");
}
