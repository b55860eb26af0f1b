// The update screen with a real update manager: rows by default and after "show previous
// versions", the footer, the button's states, the Done button of modal and mandatory screens,
// changes ignored off-window, the screen the manager makes (a mandatory update's without Done), and
// the whole screen drawn.
#include "sdk/update/update_view_controller.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/ui/device.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/render.h"
#include "platform/ui/window.h"
#include "sdk/update/register.h"
#include "tests/update/update_test_support.h"

using namespace sdk;

namespace {

// Runs the update screen against a real update manager inside a real window. A test gives the
// manager a version list, puts the screen up through show() or lets the manager make it, turns the
// main loop, and then inspects cells, table frames, pixels or what the recorders caught. Alerts
// and opened links end in the fixture's alerts_ and opened_ instead of leaving the process. The
// running build is "57", so the builds in each list decide how many rows appear at first. Tests
// that register the screen maker must clear it again, since it is shared by the whole process.
RVZAppVersionMetaInfo entry(const char* build, const char* shortVersion, const char* notes) {
    RVZAppVersionMetaInfo v;
    v.name = "Dudir";
    v.version = build;
    v.shortVersion = shortVersion;
    // A null pointer leaves the notes absent; assigning it to a string would be undefined
    // behaviour.
    if (notes) v.notes = notes;
    v.date = 1710460800;
    v.size = 15 * 1048576.0;
    return v;
}

// Owns one manager and at most one window at a time. Screens hold on to the manager by reference,
// so it has to outlive every window showing one.
class UpdateScreen : public updatetest::UpdateTest {
  protected:
    void SetUp() override {
        UpdateTest::SetUp();
        RVZUpdateManager::Services s;
        s.now = clock();
        s.alerts = alertRecorder();
        s.opener = openerRecorder();
        // Does nothing, so code that asks for the process to end cannot take the test run with it.
        s.exit = [](int) {};
        manager_ = std::make_unique<RVZUpdateManager>(std::string("0123456789abcdef0123456789abcdef"),
                                                      RVZDistributionEnvironmentOther, s);
        // Points at the local machine, so a check started by accident does not reach a real
        // server.
        manager_->setServerURL("http://127.0.0.1:1/");
    }
    void TearDown() override {
        // The window goes first because its screens refer to the manager. The base fixture goes
        // last because the manager's services call back into it.
        window_.reset();
        manager_.reset();
        UpdateTest::TearDown();
    }
    // The installed build is "57".
    void feed(std::initializer_list<const char*> builds) {
        // Each build text doubles as the short version, and the builds are given newest first.
        RVZAppVersionList list;
        for (const char* b : builds)
            list.push_back(
                entry(b, b, "<p>Notes with <b>bold</b> and a <a href=\"https://example.org/\">link</a></p>"));
        manager_->setAppVersions(list);
    }
    // Three versions with headings, bold, lists, a link and text beyond ASCII, none of them the
    // installed one (so all three are listed), the newest with a long name.
    void richFeed() {
        RVZAppVersionList list{
            entry("300", "3.0",
                  "<h3>Stage screen</h3><p>The <b>Stage</b> screen shows the note in <b>large letters</b>.</p>"
                  "<ul><li>Needle damping is smoother</li><li>Fewer jumps between octaves</li></ul>"
                  "<p>Details: <a href=\"https://example.org/dudir/3.0\">example.org/dudir/3.0</a></p>"),
            entry("250", "2.5",
                  "<p>Temperaments: <b>Werckmeister III</b>, Kirnberger, Vallotti.</p>"
                  "<ol><li>Reference pitch now 415–466 Hz</li><li>Übersetzung: Deutsch, Français, "
                  "Español, Русский, Ελληνικά</li></ol>"),
            entry("200", "2.0", "<p>First release with the <i>Advanced</i> screen.</p>"),
        };
        // The long name is there for the header, whose labels must stay within the sheet on narrow
        // devices.
        list[0].name = "Dudir Chromatic Tuner for Strings, Winds and Voices — Concert Edition";
        manager_->setAppVersions(list);
    }
    // Builds the screen by hand, without the manager's screen maker. A second call replaces
    // window_, so the earlier window goes away while a screen the test still holds lives on.
    std::shared_ptr<RVZUpdateViewController> show(bool modal = true, bool mandatory = false) {
        auto screen = ui::ViewController::create<RVZUpdateViewController>(*manager_, modal);
        // Set before the window shows the screen, so that the first appearance already knows
        // whether to offer Done.
        screen->setMandatoryUpdate(mandatory);
        auto nav = ui::ViewController::create<ui::NavigationController>(screen);
        window_ = std::make_unique<ui::Window>();  // as large as the device's screen
        window_->setRootViewController(nav);
        window_->makeKeyAndVisible();
        // Gives work queued by the appearance time to run; without it the cells might not be
        // measured yet.
        platform::MainLoop::main().runFor(platform::secondsToNanos(0.05));
        return screen;
    }
    // Declared before window_, so it is also destroyed after it when members are torn down in
    // reverse order.
    std::unique_ptr<RVZUpdateManager> manager_;
    std::unique_ptr<ui::Window> window_;
};

// The builds above "57" are listed at first, or the newest alone if "57" leads. For 59, 58, 57
// that is two rows, and three after the button. When "57" is not in the list all rows are there
// already, yet the footer is still offered, and pressing its button only removes it.
TEST_F(UpdateScreen, RowsFooterAndPreviousVersions) {
    struct Case {
        const char* what;
        std::vector<const char*> builds;
        std::size_t rows, afterShowingPrevious;
        bool footer;
    } cases[] = {
        {"only the installed one", {"57"}, 1, 1, false},
        {"installed the oldest", {"59", "58", "57"}, 2, 3, true},
        {"installed the newest", {"57", "56", "55"}, 1, 3, true},
        {"installed not listed", {"61", "60", "59"}, 3, 3, true},
    };
    for (const Case& c : cases) {
        RVZAppVersionList list;
        for (const char* b : c.builds) list.push_back(entry(b, b, "<p>n</p>"));
        manager_->setAppVersions(list);
        auto screen = show();
        EXPECT_EQ(screen->cells().size(), c.rows) << c.what;
        EXPECT_EQ(screen->footer() != nullptr, c.footer) << c.what;
        if (c.footer) {
            auto* button = dynamic_cast<ui::Button*>(screen->footer()->viewWithName("showPreviousVersions"));
            ASSERT_TRUE(button);
            // Fires the button's action directly, without hit testing. The rows are replaced
            // within the call, so no turn of the main loop is needed.
            button->sendActions(ui::TouchUpInside);
            EXPECT_EQ(screen->cells().size(), c.afterShowingPrevious) << c.what;
            EXPECT_EQ(screen->footer(), nullptr) << c.what;
        }
        // A height of 0 would mean that a row's page was never loaded and measured.
        for (const auto& cell : screen->cells()) EXPECT_GT(cell->webViewSize().height, 0) << c.what;
    }
}

// Of the combinations tried, only modal and not mandatory gives a Done button.
TEST_F(UpdateScreen, DoneButtonOnlyOnModalScreensThatAreNotMandatory) {
    feed({"58", "57"});
    EXPECT_TRUE(show(true, false)->navigationItem().leftBarButtonItem);
    EXPECT_FALSE(show(true, true)->navigationItem().leftBarButtonItem);
    EXPECT_FALSE(show(false, false)->navigationItem().leftBarButtonItem);
}

TEST_F(UpdateScreen, ButtonStatesAndPresses) {
    feed({"58", "57"});
    auto screen = show();
    // State 1 is the CHECK label: a newer build in the list is not enough for UPDATE until the
    // manager has checked for one.
    EXPECT_EQ(screen->appStoreButtonState(), 1u);
    EXPECT_EQ(screen->appStoreButton()->buttonData().label, "CHECK");
    // These are the states in which the button is disabled. The handler is called directly, so it
    // must itself ignore the press, not rely on the button being greyed out.
    for (unsigned long state : {0ul, 2ul, 4ul}) {
        screen->setAppStoreButtonState(state);
        screen->storeButtonFired(*screen->appStoreButton());
        EXPECT_EQ(screen->appStoreButtonState(), state);
        EXPECT_FALSE(manager_->isCheckInProgress()) << state;
        EXPECT_TRUE(opened_.empty()) << state;
    }
    // From state 4, installing, a return to the app goes back to 3, so that the update can be
    // asked for again.
    screen->setAppStoreButtonState(4);
    screen->appDidBecomeActive();
    EXPECT_EQ(screen->appStoreButtonState(), 3u);
    screen->setAppStoreButtonState(7);  // stored, the button stays
    // The label is the one that state 3 set, because a number outside 0 to 4 has no look to apply.
    EXPECT_EQ(screen->appStoreButton()->buttonData().label, "UPDATE");
}

// A screen off the window may keep stale cells, provided its next appearance catches up with the
// manager's list.
TEST_F(UpdateScreen, ChangesOffWindowAreIgnoredAndTheNextAppearanceRedraws) {
    feed({"58", "57"});
    auto screen = show();
    ASSERT_EQ(screen->cells().size(), 1u);
    // Taking another root removes the screen from the window, while the test's own pointer keeps
    // it alive.
    window_->setRootViewController(ui::ViewController::create<ui::ViewController>());
    platform::MainLoop::main().runFor(platform::secondsToNanos(0.05));
    feed({"60", "59", "58", "57"});
    EXPECT_EQ(screen->cells().size(), 1u);
    // Called by hand in place of a real return to the window. Builds 60, 59 and 58 are above the
    // installed "57", hence three rows.
    screen->viewWillAppear(false);
    EXPECT_EQ(screen->cells().size(), 3u);
}

// The screen the manager makes is this screen, for this manager's versions, modal or not as asked,
// and marked mandatory when a newer version than the running build ("57") is mandatory: a mandatory
// update's screen has no Done button, so it cannot be closed.
TEST_F(UpdateScreen, TheManagerMakesThisScreenAndAMandatoryUpdateCannotBeClosed) {
    // Installs the process-wide screen maker that sdkViewController uses. It is cleared at the end
    // so that later tests start without it.
    rvz_registerUpdateManagers();
    struct Case {
        const char* what;
        // Any mandatory version newer than "57" counts, even beneath a newer plain one; the flag
        // on the running build itself does not.
        std::vector<std::pair<const char*, bool>> builds;  // build, mandatory
        bool modal;
        bool mandatory;
        std::size_t rows;
    } cases[] = {
        {"a newer update", {{"58", false}, {"57", false}}, true, false, 1},
        {"a newer mandatory update", {{"58", true}, {"57", false}}, true, true, 1},
        {"a mandatory update under a newer plain one",
         {{"59", false}, {"58", true}, {"57", false}},
         true,
         true,
         2},
        {"the running build was mandatory", {{"57", true}, {"56", false}}, true, false, 1},
        {"a newer update, not modal", {{"58", false}, {"57", false}}, false, false, 1},
        {"a newer mandatory update, not modal", {{"58", true}, {"57", false}}, false, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RVZAppVersionList list;
        for (const auto& [build, mandatory] : c.builds) {
            list.push_back(entry(build, build, "<p>n</p>"));
            list.back().mandatory = mandatory;
        }
        manager_->setAppVersions(list);
        auto made = manager_->sdkViewController(c.modal);
        // The manager hands back a general view controller, so the cast proves that the registered
        // maker was used.
        auto screen = std::dynamic_pointer_cast<RVZUpdateViewController>(made);
        ASSERT_TRUE(screen);
        EXPECT_EQ(screen->mandatoryUpdate(), c.mandatory);
        auto nav = ui::ViewController::create<ui::NavigationController>(made);
        window_ = std::make_unique<ui::Window>();
        window_->setRootViewController(nav);
        window_->makeKeyAndVisible();
        platform::MainLoop::main().runFor(platform::secondsToNanos(0.05));
        // Once on screen, the manager must report this very object as its current screen, not a
        // copy or a second one.
        EXPECT_EQ(manager_->currentSdkViewController(), made);
        EXPECT_EQ(screen->cells().size(), c.rows);
        EXPECT_EQ(screen->navigationItem().leftBarButtonItem != nullptr, c.modal && !c.mandatory);
        // Takes this screen down before the next case changes the manager's list.
        window_.reset();
    }
    RVZUpdateManager::setScreenMaker(nullptr);
}

// A mandatory update as the user meets it: the manager's alert, its "Show", and the screen the
// manager presents, which has no Done button.
TEST_F(UpdateScreen, AMandatoryUpdateShownFromTheAlertHasNoDoneButton) {
    rvz_registerUpdateManagers();
    RVZAppVersionList list{entry("58", "2.0", "<p>n</p>"), entry("57", "1.9", "<p>n</p>")};
    list[0].mandatory = true;
    manager_->setAppVersions(list);
    // A plain root controller is needed because the manager presents its screen on top of whatever
    // the window shows.
    window_ = std::make_unique<ui::Window>();
    auto root = ui::ViewController::create<ui::ViewController>();
    window_->setRootViewController(root);
    window_->makeKeyAndVisible();
    manager_->showCheckForUpdateAlert();
    ASSERT_EQ(alerts_.size(), 1u);
    ASSERT_EQ(alerts_[0].alert.otherButtonTitles, (std::vector<std::string>{"Show", "Install"}));
    // An empty cancel title leaves the user no button for putting the update off.
    EXPECT_EQ(alerts_[0].alert.cancelButtonTitle, "");
    // Plays the user's choice by calling the recorded callback with the index of the first other
    // button, "Show".
    alerts_[0].dismissed(alerts_[0].alert.firstOtherButtonIndex());
    // Waits for the animation to end as well: during it the controller is already set but its
    // screen may still be settling.
    ASSERT_TRUE(runUntil([&] {
        return root->presentedViewController() && !root->presentedViewController()->isBeingPresented();
    }));
    auto* nav = dynamic_cast<ui::NavigationController*>(root->presentedViewController().get());
    ASSERT_TRUE(nav);
    auto* screen = dynamic_cast<RVZUpdateViewController*>(nav->topViewController());
    ASSERT_TRUE(screen);
    EXPECT_TRUE(screen->mandatoryUpdate());
    EXPECT_EQ(screen->navigationItem().leftBarButtonItem, nullptr);
    RVZUpdateManager::setScreenMaker(nullptr);
}

// Compares the table's geometry with the cells' own measurements, from the header down through the
// rows to the footer, and again after all versions are shown.
TEST_F(UpdateScreen, ARealTableWithTheHeaderRowsAndFooter) {
    ui::ScopedDevice d(*ui::DeviceConfig::preset("ipad"));
    feed({"60", "59", "58", "57"});
    auto screen = show();
    ui::TableView& table = screen->tableView();
    // The controller's view is the table itself, with no container around it, so bounds and row
    // rectangles share one coordinate space.
    ASSERT_EQ(screen->view().get(), &table);
    EXPECT_EQ(table.tableHeaderView(), screen->appStoreHeader());
    EXPECT_EQ(table.tableFooterView(), screen->footer());
    // The header is 99 points high, which is where the first row starts below.
    EXPECT_EQ(table.tableHeaderView()->frame(), (ui::Rect{0, 0, table.bounds().width(), 99}));
    ASSERT_EQ(table.numberOfSections(), 1);
    ASSERT_EQ(table.numberOfRows(0), 3);
    // One row per listed version, each as high as its measured notes, one under another.
    double y = 99;
    for (int r = 0; r < 3; ++r) {
        const auto& cell = screen->cells()[static_cast<std::size_t>(r)];
        EXPECT_EQ(table.rectForRow({0, r}), (ui::Rect{0, y, table.bounds().width(), cell->webViewSize().height}))
            << r;
        // The table must show the screen's own cells, not make others, or the measured heights
        // would belong to different pages.
        EXPECT_EQ(table.cellForRow({0, r}), cell.get()) << r;
        y += cell->webViewSize().height;
    }
    // Short notes on a tall screen: the footer takes the whole gap under the rows.
    double gap = std::trunc(table.bounds().height()) - std::trunc(y);
    // A precondition: with a gap of 100 or less the footer would be 50 high and the frames below
    // would not hold.
    ASSERT_GT(gap, 100);
    EXPECT_EQ(screen->footer()->frame(), (ui::Rect{0, y, table.bounds().width(), gap}));
    // The footer fills the space that is left, so the content ends where the table does, give or
    // take the truncated fractions.
    EXPECT_EQ(table.contentSize().height, y + gap);
    // Its button keeps to the bottom of the footer.
    ui::View* button = screen->footer()->viewWithName("showPreviousVersions");
    ASSERT_TRUE(button);
    EXPECT_EQ(button->frame(), (ui::Rect{0, gap - 44, table.bounds().width(), 44}));
    // While older versions are on offer the table is grey under the footer; once all show, the
    // screen's own colour and no footer.
    EXPECT_EQ(table.backgroundColor(), ui::Color::rgb255(245, 245, 245));
    // A tap through the window, unlike sendActions, also proves that the button can be reached
    // where it is drawn.
    ASSERT_TRUE(window_->tapView("showPreviousVersions"));
    EXPECT_EQ(table.numberOfRows(0), 4);
    EXPECT_EQ(table.tableFooterView(), nullptr);
    EXPECT_EQ(table.backgroundColor(), ui::Color::white());
    // Rows beyond the cells (none here) would be 250 high first and 44 after, until measured.
    EXPECT_EQ(screen->heightForRow(table, {0, 40}), 44);
}

TEST_F(UpdateScreen, LongNotesLeaveTheFooterItsOwnFiftyPoints) {
    RVZAppVersionList list;
    std::string many;
    // Eighty paragraphs push the rows past the bottom of the table, so no gap remains and the
    // footer falls back to its minimum.
    for (int i = 0; i < 80; ++i) many += "<p>A paragraph of release notes that takes a line or two.</p>";
    list.push_back(entry("58", "58", many.c_str()));
    list.push_back(entry("57", "57", "<p>n</p>"));
    manager_->setAppVersions(list);
    auto screen = show();
    ASSERT_TRUE(screen->footer());
    EXPECT_EQ(screen->footer()->frame().height(), 50);
    // Confirms the premise: without overflow a footer of 50 could have another cause.
    EXPECT_GT(screen->tableView().contentSize().height, screen->tableView().bounds().height());
}

TEST_F(UpdateScreen, ShowPreviousVersionsLooksAsItShould) {
    feed({"59", "58", "57"});
    auto screen = show();
    auto* button = dynamic_cast<ui::Button*>(screen->footer()->viewWithName("showPreviousVersions"));
    ASSERT_TRUE(button);
    EXPECT_EQ(button->titleFont().family(), "DejaVu Sans Bold");
    EXPECT_EQ(button->titleFont().size(), 14);
    // Pressed: a blue gradient from the top down, under a white title.
    auto image = button->backgroundImageForState(ui::StateHighlighted);
    ASSERT_TRUE(image);
    // The picture's size in points. The pixel checks below use pixelHeight, so they hold at other
    // scales too.
    EXPECT_EQ(image->size(), (ui::Size{10, 70}));
    // Allows 0.02 per channel, about 5 steps of 255, to absorb rounding in the gradient, and
    // requires an opaque pixel.
    auto near = [](ui::Color c, int r, int g, int b) {
        return std::fabs(c.r - r / 255.0) < 0.02 && std::fabs(c.g - g / 255.0) < 0.02 &&
               std::fabs(c.b - b / 255.0) < 0.02 && c.a > 0.99;
    };
    EXPECT_TRUE(near(image->pixel(5, 0), 69, 127, 247));
    EXPECT_TRUE(near(image->pixel(5, image->pixelHeight() - 1), 58, 68, 233));
    // Halfway down, the colour is the mean of the two ends: (69 + 58) / 2 is about 64, (127 + 68)
    // / 2 about 98, and (247 + 233) / 2 = 240.
    EXPECT_TRUE(near(image->pixel(5, image->pixelHeight() / 2), 64, 98, 240));
    button->setHighlighted(true);
    // Drawn where it sits in the footer (6 points from its top).
    ui::Rect f = button->frame();
    // The canvas reaches to the frame's far corner because the button is drawn at its own offset;
    // a canvas of just its size would cut it off.
    auto drawn = ui::renderToImage(*button, {f.maxX(), f.maxY()}, 1);
    ASSERT_TRUE(drawn);
    ui::Color corner = drawn->pixel(2, int(f.y()) + 2);
    // The limits fit the whole gradient: its blue runs from 247 to 233, at least 0.91, and its red
    // from 69 to 58, at most 0.27.
    EXPECT_GT(corner.b, 0.9);
    EXPECT_LT(corner.r, 0.3);
    EXPECT_EQ(button->currentTitleColor(), ui::Color::white());
    button->setHighlighted(false);
    // The normal title colour must come back, so highlighting may not overwrite it.
    EXPECT_EQ(button->currentTitleColor(), ui::Color::rgb255(61, 61, 61));
}

TEST_F(UpdateScreen, TappedLinksInTheRowsGoToTheManagersOpenerOnlyForWebAndMail) {
    RVZAppVersionList list;
    // Two links that may be opened enclose two that may not, so the order of the recorded
    // addresses also shows that the sweep covered the whole row.
    list.push_back(entry("58", "58",
                         "<p><a href=\"https://example.org/changes\">the changes</a></p>"
                         "<p><a href=\"javascript:alert(1)\">script</a></p>"
                         "<p><a href=\"file:///etc/passwd\">a file</a></p>"
                         "<p><a href=\"mailto:support@example.org\">mail us</a></p>"
                         "<script>document.body.innerHTML='HACKED'</script>"));
    list.push_back(entry("57", "57", "<p>n</p>"));
    manager_->setAppVersions(list);
    auto screen = show();
    ui::TableView& table = screen->tableView();
    const auto& cell = screen->cells().at(0);
    // Kept for comparison after the taps, to show that neither a link nor the script replaced the
    // page.
    const std::string page = cell->webView()->html();
    // Taps all the way down the first row, as a finger would, at the start of each line.
    ui::Rect row = table.rectForRow({0, 0});
    // Steps of 4 points are smaller than a line of text, so no link is skipped.
    for (double y = row.y() + 1; y < row.maxY(); y += 4) {
        // The point is in table coordinates, and a null target converts it to the window's, which
        // tap expects.
        ui::Point at = table.convertPointTo({20, y}, nullptr);
        window_->tap(at);
    }
    // Each link's line takes several taps; only web and mail links ever leave.
    std::vector<std::string> links;
    // Drops repeats that follow one another, since several taps land on the same link.
    for (const auto& url : opened_)
        if (links.empty() || links.back() != url) links.push_back(url);
    EXPECT_EQ(links, (std::vector<std::string>{"https://example.org/changes", "mailto:support@example.org"}));
    // The page stays as it was, and the script's text never shows.
    EXPECT_EQ(cell->webView()->html(), page);
    EXPECT_EQ(cell->loadCount(), 1);
    // The taps must not select the row either.
    EXPECT_EQ(table.indexPathForSelectedRow(), std::nullopt);
}

// A tapped link that nothing opens, or that the notes may not open, is named in the "Cannot Open"
// alert, decoded as a person reads it. So is the install UPDATE asks for when nothing installs it.
TEST_F(UpdateScreen, LinksAndInstallsNothingOpensAreNamedInAnAlert) {
    RVZAppVersionList list;
    list.push_back(entry("58", "58",
                         "<p><a href=\"https://example.org/changes?for=Dudir%202.0\">the changes</a></p>"
                         "<p><a href=\"javascript:alert(1)\">script</a></p>"));
    list[0].versionID = 9;
    list.push_back(entry("57", "57", "<p>n</p>"));
    manager_->setAppVersions(list);
    // Lets the manager find that 58 is newer than 57 before the screen is made, so that the button
    // starts at UPDATE.
    manager_->checkUpdateAvailable();
    // The opener still records each address but reports failure, which is what leads to the alert.
    openResult_ = false;
    auto screen = show();
    ui::TableView& table = screen->tableView();
    ui::Rect row = table.rectForRow({0, 0});
    for (double y = row.y() + 1; y < row.maxY(); y += 4) {
        alerts_.clear();
        window_->tap(table.convertPointTo({20, y}, nullptr));
        // Stops at the first alert, which belongs to the topmost link, so exactly one is left to
        // examine.
        if (!alerts_.empty()) break;
    }
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0].alert.title, "Cannot Open");
    // The %20 of the address is shown as a space, while the address handed to the opener is not
    // changed for display.
    EXPECT_EQ(alerts_[0].alert.message,
              "No application on this computer could open https://example.org/changes?for=Dudir 2.0.");
    EXPECT_EQ(alerts_[0].alert.otherButtonTitles, std::vector<std::string>{"OK"});
    std::vector<std::string> messages;
    // A second sweep over the whole row gathers every message. The first link answers again, so
    // the script's message is searched for rather than expected at a fixed position.
    for (double y = row.y() + 1; y < row.maxY(); y += 4) {
        alerts_.clear();
        window_->tap(table.convertPointTo({20, y}, nullptr));
        for (const auto& a : alerts_) messages.push_back(a.alert.message);
    }
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Links such as javascript:alert(1) are not opened: only links to web pages and mail "
                        "addresses are."),
              messages.end());
    // The refused scheme is named in the alert but never handed to the opener, not even to let it
    // fail.
    for (const auto& url : opened_) EXPECT_NE(url.rfind("javascript:", 0), 0u) << "never opened";

    // UPDATE: the install link opens nowhere, and the feed names no download page.
    alerts_.clear();
    opened_.clear();
    // Without a known update the button would not be in its UPDATE state, and the press below
    // would test something else.
    ASSERT_TRUE(manager_->isUpdateAvailable());
    ASSERT_EQ(screen->appStoreButton()->buttonData().label, "UPDATE");
    screen->storeButtonFired(*screen->appStoreButton());
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0].alert.title, "Cannot Open");
    // The version is named by name, short version and build, which is why 58 appears twice.
    EXPECT_EQ(alerts_[0].alert.message,
              "Dudir Version 58 (58) cannot be installed from here: updates are installed from the download page.");
    ASSERT_EQ(opened_.size(), 1u);
    // The install link is tried once, and its failure causes the alert. The scheme is refused for
    // links in the notes but used by the manager for its own installs.
    EXPECT_EQ(opened_[0].rfind("itms-services://", 0), 0u);
}

// Broken or oversized notes must still give a measured row whose height the table takes over, and
// the window must still draw.
TEST_F(UpdateScreen, DamagedReleaseNotesStillGiveRowsThatFit) {
    std::string megabyte;
    while (megabyte.size() < (1u << 20)) megabyte += "release notes text ";
    struct Case {
        const char* what;
        std::string notes;
    } cases[] = {
        {"unclosed tags", "<p><b>bold <i>italic <ul><li>one<li>two<p>after"},
        {"a megabyte of text", "<p>" + megabyte + "</p>"},
        {"a script", "<p>before</p><script>while(true){}</script><p>after</p>"},
        {"a missing picture", "<p>a<img src=\"nowhere/missing.png\" width=\"40\" height=\"40\">b</p>"},
    };
    for (const Case& c : cases) {
        RVZAppVersionList list;
        list.push_back(entry("58", "58", c.notes.c_str()));
        // A single build that is not the installed one, so exactly one row is expected.
        manager_->setAppVersions(list);
        auto screen = show();
        ASSERT_EQ(screen->cells().size(), 1u) << c.what;
        double h = screen->cells()[0]->webViewSize().height;
        // More than the version line alone would need, so some of the notes must have survived as
        // well.
        EXPECT_GT(h, 40) << c.what;
        EXPECT_EQ(screen->tableView().rectForRow({0, 0}).height(), h) << c.what;
        // The page draws without trouble.
        auto img = ui::renderToImage(window_->contentView(), window_->bounds().size, 1, ui::Color::white());
        EXPECT_TRUE(img) << c.what;
    }
}

// Release notes are content: what they hold cannot change the rows around them. A row whose notes
// add a style sheet (restyling the version line, blowing the text up to 900 px, undoing the
// picture cap), a linked sheet, or a style reaching out of its element, is drawn exactly as the row
// of the same notes without it: same height, same pixels; and the other row stays as it was.
TEST_F(UpdateScreen, StylesInTheNotesLeaveTheRowsAsTheyAre) {
    struct Case {
        const char* what;
        // The plain text is what should remain of the hostile one. In the last case the background
        // colour stays in both, because only the properties that move or resize the paragraph are
        // dropped.
        std::string hostile, plain;
    } cases[] = {
        {"the version line restyled",
         "<style>b,small{color:red;font-size:40px}p{margin:0}</style><p>Notes</p>", "<p>Notes</p>"},
        {"everything at 900 px", "<style>*{font-size:900px !important}</style><p>Notes</p>", "<p>Notes</p>"},
        {"the picture cap undone",
         "<style>img{max-height:none !important}</style><p>Notes</p><img src=\"x.png\" height=\"1000000\" "
         "width=\"10\">",
         "<p>Notes</p><img src=\"x.png\" height=\"1000000\" width=\"10\">"},
        {"a linked style sheet", "<link rel=\"stylesheet\" href=\"http://127.0.0.1:1/x.css\"><p>Notes</p>",
         "<p>Notes</p>"},
        {"a style reaching over the line",
         "<p "
         "style=\"position:absolute;top:0;left:0;width:900px;height:90px;background-color:#000\">Notes</p>",
         "<p style=\"background-color:#000\">Notes</p>"},
    };
    // EXPECT is used because gtest's ASSERT macros return without a value, which does not compile
    // in a lambda that returns an image. The caller checks for null instead.
    auto picture = [](RVZWebTableViewCell& cell) {
        auto img = ui::renderToImage(cell, cell.bounds().size, 1, ui::Color::white());
        EXPECT_TRUE(img);
        return img;
    };
    auto samePixels = [](const ui::Image& a, const ui::Image& b) {
        // Different sizes end the comparison first, which keeps the pixel loops inside both
        // images.
        if (a.pixelWidth() != b.pixelWidth() || a.pixelHeight() != b.pixelHeight()) return false;
        for (int y = 0; y < a.pixelHeight(); ++y)
            for (int x = 0; x < a.pixelWidth(); ++x)
                if (!(a.pixel(x, y) == b.pixel(x, y))) return false;
        return true;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Index 0 holds the rows of the plain notes and index 1 those of the hostile ones,
        // matching the loop variable.
        std::vector<std::shared_ptr<ui::Image>> rows[2];
        std::vector<ui::Rect> frames[2];
        for (int hostile = 0; hostile < 2; ++hostile) {
            manager_->setAppVersions(
                RVZAppVersionList{entry("58", "2.0", (hostile ? c.hostile : c.plain).c_str()),
                                  entry("57", "1.9", "<p>Before</p>")});
            auto screen = show(true);
            // Brings up the second row, the installed "57", which starts out hidden. It is the
            // neighbour that must not change.
            ASSERT_TRUE(window_->tapView("showPreviousVersions"));
            ASSERT_EQ(screen->cells().size(), 2u);
            for (int r = 0; r < 2; ++r) {
                frames[hostile].push_back(screen->tableView().rectForRow({0, r}));
                rows[hostile].push_back(picture(*screen->cells()[static_cast<std::size_t>(r)]));
            }
        }
        // Frames catch a change in height or position, and pixels catch one in colour or font that
        // leaves the frame alone.
        for (int r = 0; r < 2; ++r) {
            EXPECT_EQ(frames[1][r], frames[0][r]) << "row " << r;
            // Both pictures are dereferenced in the next check, so a failed rendering stops the
            // test here.
            ASSERT_TRUE(rows[0][r] && rows[1][r]);
            EXPECT_TRUE(samePixels(*rows[1][r], *rows[0][r])) << "row " << r;
        }
        // Equal rows could both be huge. With the picture cap gone, the 1000000 px image would
        // exceed this by far in either one.
        EXPECT_LT(frames[1][0].height(), 600);
    }
}

// Notes longer than a row lays out end in "…" and a link to the version's download page, which a
// tap opens; the row stays as long as its bound allows, on every device.
TEST_F(UpdateScreen, LongNotesEndInAnEllipsisAndALinkToTheRest) {
    std::string notes;
    // Numbered paragraphs are added until there are at least 40000 bytes, so a cut shows in the
    // saved picture by the last number visible.
    for (int i = 1; notes.size() < 40000; ++i)
        notes += "<p>Change " + std::to_string(i) + ": the <b>Stage</b> screen reads low strings sooner.</p>";
    const std::string page = "https://example.org/dudir/2.0";
    for (const char* device : {"iphone", "iphone35", "ipad"}) {
        SCOPED_TRACE(device);
        // Comes before show(), because the new window takes its size from the current device.
        ui::ScopedDevice d(*ui::DeviceConfig::preset(device));
        RVZAppVersionList list{entry("58", "2.0", notes.c_str()), entry("57", "1.9", "<p>n</p>")};
        list[0].downloadPage = page;
        manager_->setAppVersions(list);
        auto screen = show();
        ASSERT_EQ(screen->cells().size(), 1u);
        RVZWebTableViewCell& cell = *screen->cells()[0];
        const std::string& html = *cell.webViewContent();
        // The 1024 bytes leave room for the version line, the date and size line and the closing
        // link, which are not part of the bounded notes.
        EXPECT_LT(html.size(), kRVZReleaseNotesMaxBytes + 1024);
        EXPECT_NE(html.find("\xe2\x80\xa6"), std::string::npos);
        EXPECT_NE(html.find("<a href=\"" + page + "\">The whole release notes are on the download page.</a>"),
                  std::string::npos);
        // Scrolled to the row's end, as a person reads it (drawn for a look); a tap on the link
        // opens the page.
        ui::TableView& table = screen->tableView();
        const ui::Rect row = table.rectForRow({0, 0});
        // How far above the row's end the tapping starts; the link is the last paragraph, so it
        // lies within these points.
        const double bottom = 160;
        // Puts the row's end at the bottom edge of the table. The link has to be on screen, since
        // the taps go through the window.
        table.setContentOffset({0, row.maxY() - table.bounds().height()});
        platform::MainLoop::main().runFor(platform::secondsToNanos(0.05));
        auto img = ui::renderToImage(window_->contentView(), window_->bounds().size, ui::mainScreenScale(),
                                     ui::Color::white());
        ASSERT_TRUE(img);
        ASSERT_TRUE(
            img->writePNG(testsupport::binaryDir() / (std::string("update-notes-cut-") + device + ".png")));
        opened_.clear();
        // Ends with the first address opened, so exactly one entry is expected whatever the link's
        // height on this device.
        for (double y = row.maxY() - bottom; y < row.maxY() && opened_.empty(); y += 3)
            window_->tap(table.convertPointTo({20, y}, nullptr));
        EXPECT_EQ(opened_, std::vector<std::string>{page});
    }
}

TEST_F(UpdateScreen, PresentedByTheManagerAsAFormSheetOnAPadAndFullScreenOnAPhone) {
    rvz_registerUpdateManagers();
    struct Case {
        // The pad's sheet is centred: 242 + 540 + 242 = 1024 and 74 + 620 + 74 = 768. On the
        // phones the frame starts at the origin and fills the screen.
        const char* device;
        ui::Rect frame;
    } cases[] = {
        {"ipad", {242, 74, 540, 620}},
        {"iphone", {0, 0, 568, 320}},
        {"iphone35", {0, 0, 480, 320}},
    };
    for (const Case& c : cases) {
        ui::ScopedDevice d(*ui::DeviceConfig::preset(c.device));
        richFeed();
        window_ = std::make_unique<ui::Window>();
        auto root = ui::ViewController::create<ui::ViewController>();
        // A strong colour behind the sheet makes its edges easy to see in the saved picture.
        root->view()->setBackgroundColor(ui::Color::rgb255(40, 90, 60));
        window_->setRootViewController(root);
        window_->makeKeyAndVisible();
        manager_->showUpdateView();
        // The frame is compared below, so the test waits until the presentation has finished and
        // the sheet is at rest.
        ASSERT_TRUE(runUntil([&] {
            return root->presentedViewController() && !root->presentedViewController()->isBeingPresented();
        })) << c.device;
        auto* nav = dynamic_cast<ui::NavigationController*>(root->presentedViewController().get());
        ASSERT_TRUE(nav) << c.device;
        // The style is the same on phones; only the resulting frame differs there.
        EXPECT_EQ(nav->modalPresentationStyle(), ui::ModalPresentationStyle::FormSheet) << c.device;
        EXPECT_EQ(nav->view()->frame(), c.frame) << c.device;
        auto* screen = dynamic_cast<RVZUpdateViewController*>(nav->topViewController());
        ASSERT_TRUE(screen) << c.device;
        ui::TableView& table = screen->tableView();
        // The table has to take the sheet's width, not the window's, or the rows would be measured
        // too wide on a pad.
        EXPECT_EQ(table.bounds().width(), c.frame.width()) << c.device;
        // Nothing of the header runs past the sheet's right edge.
        for (ui::View* v : {static_cast<ui::View*>(screen->appStoreHeader()->headerLabel()),
                            static_cast<ui::View*>(screen->appStoreHeader()->middleLabel()),
                            static_cast<ui::View*>(screen->appStoreButton())})
            EXPECT_LE(v->frame().maxX(), c.frame.width() - 10) << c.device;
        auto img = ui::renderToImage(window_->contentView(), window_->bounds().size, ui::mainScreenScale(),
                                     ui::Color::white());
        ASSERT_TRUE(img);
        ASSERT_TRUE(img->writePNG(testsupport::binaryDir() /
                                  (std::string("update-screen-presented-") + c.device + ".png")));
        // Done dismisses it.
        ASSERT_TRUE(screen->navigationItem().leftBarButtonItem);
        // Runs the action of Done without a touch; the dismissal is animated, hence the wait that
        // follows.
        screen->navigationItem().leftBarButtonItem->trigger();
        ASSERT_TRUE(runUntil([&] { return !root->presentedViewController(); })) << c.device;
        // The dimming view must go with the sheet, or it would stay over the window.
        EXPECT_EQ(window_->contentView().viewWithName("presentation.dimming"), nullptr) << c.device;
    }
    RVZUpdateManager::setScreenMaker(nullptr);
}

// Release notes with a 113-character link: it wraps inside its row on every device, none of it is
// cut at the right edge.
TEST_F(UpdateScreen, ALongLinkInTheNotesWrapsInsideItsRow) {
    const std::string url =
        "https://updates.dudir.org/apps/3f8a1c7e2b9d40e6a5c1f7d2b8e4a093/app_versions/7/"
        "release-notes-of-version-11.0.html";
    // Guards the premise: a shorter address might fit on one line and prove nothing about
    // wrapping.
    ASSERT_EQ(url.size(), 113u);
    // The address is both target and visible text, so the line holds one very long word. The
    // page's break-word rule is what allows it to be broken.
    const std::string notes = "<p>Tuning is steadier on low strings.</p><ul><li>Full notes: <a href=\"" + url +
                              "\">" + url + "</a></li></ul>";
    for (const char* device : {"iphone", "iphone35", "ipad"}) {
        SCOPED_TRACE(device);
        ui::ScopedDevice d(*ui::DeviceConfig::preset(device));
        RVZAppVersionList list{entry("58", "1.1.0", notes.c_str()), entry("57", "1.0.0", "<p>n</p>")};
        manager_->setAppVersions(list);
        auto screen = show();
        ASSERT_FALSE(screen->cells().empty());
        ui::HtmlView* page = screen->cells()[0]->webView();
        ASSERT_NE(page, nullptr);
        // An unbroken address would make the content wider than its view and be clipped at the
        // right.
        EXPECT_LE(page->contentWidth(), page->bounds().width());
        // The page must also end within the table, since a view wider than the table would satisfy
        // the check before.
        EXPECT_LE(page->frame().maxX(), screen->tableView().bounds().width());
        auto img = ui::renderToImage(window_->contentView(), window_->bounds().size, ui::mainScreenScale(),
                                     ui::Color::white());
        ASSERT_TRUE(img);
        ASSERT_TRUE(img->writePNG(testsupport::binaryDir() / (std::string("update-notes-long-link-") + device + ".png")));
    }
}

// Saves one picture of the whole screen per device for people to look at. No stored picture is
// compared, so apart from drawing and writing, only the row count can fail.
TEST_F(UpdateScreen, WholeScreenSnapshots) {
    for (const char* device : {"ipad", "iphone", "iphone35"}) {
        ui::ScopedDevice d(*ui::DeviceConfig::preset(device));
        richFeed();
        auto screen = show();
        ui::Size size = window_->bounds().size;
        auto img = ui::renderToImage(window_->contentView(), size, ui::mainScreenScale(), ui::Color::white());
        ASSERT_TRUE(img);
        ASSERT_TRUE(
            img->writePNG(testsupport::binaryDir() / (std::string("update-screen-") + device + ".png")));
        // None of the three builds is the installed "57", so all are listed without pressing the
        // footer's button.
        EXPECT_EQ(screen->cells().size(), 3u);
    }
}

}  // namespace
