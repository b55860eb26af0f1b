// The help and information screens: Help's table and what its rows do (the instructions pushed into
// the stack, the help page and the contact mail through the link opener, the alert when nothing can
// open them), the instructions in the stack and at the first launch, the acknowledgements without
// "Done", the maker's other applications and the offset chart read on every appearance.
#include "settings/information_screens.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/bundle.h"
#include "platform/foundation/log.h"
#include "platform/runloop/main_loop.h"
#include "platform/system/system_info.h"
#include "platform/ui/alert_view.h"
#include "platform/ui/animation.h"
#include "platform/ui/device.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/window.h"
#include "screens/mode_view_controller.h"
#include "screens/screen_layout.h"
#include "screens/tuner_screens.h"
#include "settings/brisel_apps_view_controller.h"
#include "settings/help_view_controller.h"
#include "settings/info_view_controller.h"
#include "settings/instructions_view_controller.h"
#include "settings/link_opener.h"
#include "settings/offset_chart_view_controller.h"
#include "tests/support/cannot_run.h"
#include "tests/support/test_support.h"

using ui::Color;
using ui::IndexPath;

namespace {

// What "Settings & More" does for every screen of its stack: a fresh "Done" on each screen shown,
// closing the whole presented stack.
class StackDone : public ui::NavigationControllerDelegate {
  public:
    void willShowViewController(ui::NavigationController& nav, ui::ViewController& vc, bool) override {
        ui::NavigationController* n = &nav;
        vc.navigationItem().rightBarButtonItem = ui::BarButtonItem::make(
            "Done", ui::BarButtonItem::Style::Plain, [n] { n->dismissViewController(true); });
    }
};

std::string percentDecode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The parts of a "mailto:" link: recipients, then each query field decoded.
struct Mailto {
    std::string to, subject, body;
    bool hasSubject = false, hasBody = false;
    std::vector<std::string> fields;
};

Mailto parseMailto(const std::string& url) {
    Mailto m;
    EXPECT_EQ(url.rfind("mailto:", 0), 0u) << url;
    auto q = url.find('?');
    m.to = percentDecode(url.substr(7, q == std::string::npos ? std::string::npos : q - 7));
    if (q == std::string::npos) return m;
    std::string query = url.substr(q + 1);
    std::size_t start = 0;
    while (start <= query.size()) {
        auto amp = query.find('&', start);
        std::string field = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        m.fields.push_back(field);
        auto eq = field.find('=');
        std::string key = field.substr(0, eq),
                    value = eq == std::string::npos ? "" : percentDecode(field.substr(eq + 1));
        if (key == "subject") m.subject = value, m.hasSubject = true;
        if (key == "body") m.body = value, m.hasBody = true;
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return m;
}

class InformationScreens : public testing::Test {
  protected:
    void SetUp() override {
        auto& loop = platform::MainLoop::main();
        loop.resetForTesting();
        clock_ = std::make_shared<platform::VirtualClock>(platform::secondsToNanos(50));
        loop.setClock(clock_);
        loop.bindToCurrentThread();
        ui::setAnimationsEnabled(true);
        device_ = std::make_unique<ui::ScopedDevice>(*ui::DeviceConfig::preset("iphone"));
        platform::Bundle::resetMainForTesting();
        LinkOpener::setOpener([this](const std::string& url) {
            opened.push_back(url);
            return opens;
        });
    }
    void TearDown() override {
        window_.reset();
        turn();
        LinkOpener::setOpener(nullptr);
        platform::setURLOpenerForTesting(std::nullopt);
        ModeViewController::setInstructionsFactory(nullptr);
        ui::NavigationBarAppearance::shared() = {};
        ui::BarButtonItemAppearance::shared() = {};
        ui::setAnimationsEnabled(true);
        platform::MainLoop::main().resetForTesting();
        platform::MainLoop::main().setClock(nullptr);
        device_.reset();
        platform::Bundle::resetMainForTesting();
    }
    ui::Window& window() {
        if (!window_) {
            window_ = std::make_unique<ui::Window>();
            window_->makeKeyAndVisible();
        }
        return *window_;
    }
    void run(double seconds) { platform::MainLoop::main().runForSeconds(seconds); }
    void turn() { platform::MainLoop::main().runOnce(0); }

    // `screen` as the root of a navigation stack presented the way "Settings & More" presents its own.
    std::shared_ptr<ui::NavigationController> presentInStack(std::shared_ptr<ui::ViewController> screen) {
        host_ = ui::ViewController::create<ui::ViewController>();
        window().setRootViewController(host_);
        auto nav = ui::ViewController::create<ui::NavigationController>(std::move(screen));
        nav->setDelegate(stackDone_);
        host_->presentViewController(nav, false);
        turn();
        return nav;
    }
    bool tapRow(ui::TableView& t, IndexPath ip) {
        t.layoutIfNeeded();
        ui::Rect r = t.rectForRow(ip);
        return window().tap(t.convertPointTo({r.midX(), r.midY()}, nullptr));
    }
    // With DUDIR_SNAPSHOT_DIR set, the window's picture is kept there for a person to look at.
    void keepSnapshot(const char* name) {
        if (const char* dir = std::getenv("DUDIR_SNAPSHOT_DIR"))
            window().writePNG(std::filesystem::path(dir) / name, 2);
    }
    static bool hasInk(const std::shared_ptr<ui::Image>& snap, ui::Rect area, Color ground) {
        for (int y = static_cast<int>(area.origin.y); y < area.origin.y + area.size.height; y += 3)
            for (int x = static_cast<int>(area.origin.x); x < area.origin.x + area.size.width; x += 3)
                if (snap->pixel(x, y) != ground) return true;
        return false;
    }

    std::shared_ptr<platform::VirtualClock> clock_;
    std::unique_ptr<ui::ScopedDevice> device_;
    std::unique_ptr<ui::Window> window_;
    std::shared_ptr<ui::ViewController> host_;
    std::shared_ptr<StackDone> stackDone_ = std::make_shared<StackDone>();
    std::vector<std::string> opened;
    bool opens = true;
};

}  // namespace

TEST_F(InformationScreens, HelpTableHasItsThreeRowsInTheSharedLook) {
    auto help = ui::ViewController::create<HelpViewController>();
    presentInStack(help);
    auto& t = *help->tableView;
    EXPECT_EQ(help->title(), "Help");
    EXPECT_EQ(t.style(), ui::TableViewStyle::Grouped);
    EXPECT_EQ(t.frame(), ui::Rect(0, 0, 568, 320));
    EXPECT_EQ(t.separatorColor(), Color::black());
    EXPECT_EQ(t.backgroundColor(), Color::rgb255(33, 33, 33));
    ASSERT_EQ(t.numberOfSections(), 1);
    ASSERT_EQ(t.numberOfRows(0), 3);
    EXPECT_EQ(t.headerView(0), nullptr);
    struct Row {
        const char* text;
        ui::TableViewCellAccessoryType accessory;
    } rows[] = {{"Instructions", ui::TableViewCellAccessoryType::DisclosureIndicator},
                {"Online Help", ui::TableViewCellAccessoryType::None},
                {"Contact us", ui::TableViewCellAccessoryType::None}};
    t.layoutIfNeeded();
    for (int i = 0; i < 3; ++i) {
        auto* cell = t.cellForRow({0, i});
        ASSERT_NE(cell, nullptr) << i;
        EXPECT_EQ(cell->textLabel().text(), rows[i].text);
        EXPECT_EQ(cell->accessoryType(), rows[i].accessory) << i;
        EXPECT_EQ(cell->reuseIdentifier(), "cell_style1");
        EXPECT_EQ(cell->style(), ui::TableViewCellStyle::Value1);
        ASSERT_NE(cell->detailTextLabel(), nullptr);
        EXPECT_EQ(cell->detailTextLabel()->text(), "");
        EXPECT_EQ(cell->textLabel().textColor(), Color::rgb255(244, 244, 244));
        EXPECT_EQ(cell->backgroundColor(), Color::rgb255(58, 62, 68));
        EXPECT_EQ(cell->selectionStyle(), ui::TableViewCellSelectionStyle::None);
    }
    // Screens pushed from Help show a back button without a title.
    keepSnapshot("help.png");
    ASSERT_NE(help->navigationItem().backBarButtonItem, nullptr);
    EXPECT_EQ(help->navigationItem().backBarButtonItem->title(), "");
}

TEST_F(InformationScreens, InstructionsPushedFromHelpShowTheStacksDoneWhichClosesEverything) {
    auto help = ui::ViewController::create<HelpViewController>();
    auto nav = presentInStack(help);
    ASSERT_TRUE(tapRow(*help->tableView, {0, 0}));
    run(0.4);
    ASSERT_EQ(nav->viewControllers().size(), 2u);
    auto* instructions = dynamic_cast<InstructionsViewController*>(nav->topViewController());
    ASSERT_NE(instructions, nullptr);
    EXPECT_EQ(nav->navigationBar().barStyle(), ui::BarStyle::Black);
    EXPECT_EQ(nav->navigationBar().title(), "Instructions");
    ASSERT_NE(nav->navigationBar().backButton(), nullptr);
    EXPECT_EQ(nav->navigationBar().backButton()->currentTitle(), "\u2039 ");
    // Not its own delegate here: the "Done" is the stack's, and it closes the whole stack.
    ASSERT_NE(nav->navigationBar().rightButton(), nullptr);
    ASSERT_NE(instructions->navigationItem().rightBarButtonItem, nullptr);
    EXPECT_FALSE(instructions->navigationItem().rightBarButtonItem->tintColor().has_value());
    ASSERT_TRUE(window().tapView("nav.right"));
    run(0.5);
    EXPECT_EQ(host_->presentedViewController(), nullptr);
    EXPECT_TRUE(opened.empty());
}

TEST_F(InformationScreens, InstructionsPictureIsCentredAtTheTopOfATallScrollView) {
    struct Case {
        const char* device;
        double width;
    } cases[] = {{"iphone", 568}, {"iphone35", 480}, {"ipad", 1024}};
    for (const auto& c : cases) {
        ui::ScopedDevice device(*ui::DeviceConfig::preset(c.device));
        auto s = ui::ViewController::create<InstructionsViewController>();
        EXPECT_EQ(s->title(), "Instructions");
        EXPECT_TRUE(s->scrollView->isScrollEnabled());
        EXPECT_EQ(s->scrollView->backgroundColor(), Color::rgb255(55, 91, 118));
        ASSERT_NE(s->topLayerImage, nullptr) << "no instructions picture in the bundle";
        const ui::Size picture = s->topLayerImage->image()->size();
        EXPECT_EQ(picture.width, 480);
        EXPECT_GT(picture.height, 768 * 2);  // several screens even on a pad
        // The scrolling ends where the picture does.
        EXPECT_EQ(s->scrollView->contentSize(), (ui::Size{c.width, picture.height})) << c.device;
        EXPECT_EQ(s->topLayerImage->frame(), ui::Rect(c.width / 2 - 240, 0, 480, picture.height)) << c.device;
        EXPECT_EQ(s->topLayerImage->superview(), s->scrollView.get());
    }
}

// Scrolled to its end, the screen still shows instructions: the last screenful is the end of the
// text and its margin, not empty ground below it.
TEST_F(InformationScreens, InstructionsScrollNoFurtherThanTheirLastLine) {
    for (const char* device : {"iphone", "ipad"}) {
        ui::ScopedDevice scoped(*ui::DeviceConfig::preset(device));
        window_.reset();
        auto s = ui::ViewController::create<InstructionsViewController>();
        window().setRootViewController(s);
        turn();
        ui::ScrollView& scroll = *s->scrollView;
        for (int i = 0; i < 200; ++i) window().scrollWheel({100, 100}, 40);
        EXPECT_EQ(scroll.contentOffset().y, scroll.maximumOffset().y) << device;
        EXPECT_GT(scroll.contentOffset().y, 0) << device;
        const ui::Rect b = window().bounds();
        auto snap = window().snapshot(1);
        // The last line of text ends within 60 points of the bottom of the screen.
        bool inkNearTheEnd = false;
        for (double y = b.height() - 60; y < b.height() && !inkNearTheEnd; y += 1)
            inkNearTheEnd = hasInk(snap, ui::Rect(0, y, b.width(), 1), Color::rgb255(55, 91, 118));
        EXPECT_TRUE(inkNearTheEnd) << device;
        keepSnapshot((std::string("instructions-end-") + device + ".png").c_str());
    }
}

TEST_F(InformationScreens, FirstLaunchInstructionsHaveTheirOwnDoneThatClosesOnlyThem) {
    if (!std::filesystem::exists(testsupport::bundleDir() / "shader.o"))
        DUDIR_MISSING() << "no built catalogue";
    installScreenFactories();
    information::installInformationScreens();
    auto chooser = ModeViewController::createFirstLaunch();
    window().setRootViewController(chooser);
    run(0.5);
    auto* nav = dynamic_cast<ui::NavigationController*>(chooser->presentedViewController().get());
    ASSERT_NE(nav, nullptr);
    auto* instructions = dynamic_cast<InstructionsViewController*>(nav->topViewController());
    ASSERT_NE(instructions, nullptr);
    EXPECT_EQ(nav->delegate().get(), static_cast<ui::NavigationControllerDelegate*>(instructions));
    auto done = instructions->navigationItem().rightBarButtonItem;
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->title(), "Done");
    EXPECT_EQ(done->style(), ui::BarButtonItem::Style::Plain);
    EXPECT_EQ(done->tintColor(), Color::rgb255(139, 206, 232));
    EXPECT_EQ(nav->navigationBar().barStyle(), ui::BarStyle::Black);
    EXPECT_EQ(nav->navigationBar().effectiveBarTint(), Color::black());
    ASSERT_NE(nav->navigationBar().rightButton(), nullptr);
    EXPECT_EQ(nav->navigationBar().rightButton()->currentTitle(), "Done");

    // The scroll view keeps to the area below the bar: the picture's end can be scrolled into sight.
    auto& scroll = *instructions->scrollView;
    EXPECT_EQ(scroll.frame(), ui::Rect(0, 0, 568, 320 - 44));
    const double pictureHeight = instructions->topLayerImage->frame().maxY();
    EXPECT_EQ(scroll.contentSize(), (ui::Size{568, pictureHeight}));
    EXPECT_EQ(scroll.maximumOffset().y + scroll.bounds().height(), pictureHeight);
    EXPECT_EQ(scroll.convertPointTo({0, scroll.bounds().height()}, nullptr).y - scroll.contentOffset().y,
              320);

    std::weak_ptr<ui::ViewController> weakInstructions = instructions->shared_from_this();
    ASSERT_TRUE(window().tapView("nav.right"));
    run(0.5);
    EXPECT_EQ(chooser->presentedViewController(), nullptr);
    EXPECT_EQ(window().rootViewController(), chooser);
    EXPECT_EQ(window().topViewController(), chooser.get());
    EXPECT_EQ(chooser->appearance(), ui::ViewController::Appearance::Appeared);
    turn();
    EXPECT_TRUE(weakInstructions.expired());
}

TEST_F(InformationScreens, HelpRowsOpenTheHelpPageAndTheContactMail) {
    auto help = ui::ViewController::create<HelpViewController>();
    auto nav = presentInStack(help);
    ASSERT_TRUE(tapRow(*help->tableView, {0, 1}));
    ASSERT_TRUE(tapRow(*help->tableView, {0, 2}));
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0], information::kOnlineHelpURL);
    Mailto mail = parseMailto(opened[1]);
    EXPECT_EQ(mail.to, information::kSupportAddress);
    EXPECT_TRUE(mail.hasSubject);
    EXPECT_EQ(mail.subject, "");
    ASSERT_TRUE(mail.hasBody);
    const auto& bundle = platform::Bundle::main();
    // Line ends travel as CR LF inside a mail link.
    EXPECT_EQ(mail.body, "\r\n\r\nApp: Dudir\r\nVersion: " + bundle.version() + "\r\nMachine: " +
                             platform::hardwareModel() + "\r\nSystem: " + HelpViewController::systemText());
    EXPECT_FALSE(bundle.version().empty());
    EXPECT_EQ(window().currentAlert(), nullptr);
    EXPECT_EQ(nav->viewControllers().size(), 1u);
}

TEST_F(InformationScreens, ContactMailBodyNamesTheRunningApplicationAndSystem) {
    MailDraft mail = HelpViewController::contactMail();
    EXPECT_EQ(mail.subject, "");
    EXPECT_EQ(mail.toRecipients, std::vector<std::string>{information::kSupportAddress});
    EXPECT_EQ(mail.body, "\n\nApp: Dudir\nVersion: " + platform::Bundle::main().version() + "\nMachine: " +
                             platform::hardwareModel() + "\nSystem: " + HelpViewController::systemText());
    // What the machine is, never a simulator or a phone's system.
    EXPECT_FALSE(platform::hardwareModel().empty());
    EXPECT_EQ(mail.body.find("Simulator"), std::string::npos) << mail.body;
    EXPECT_EQ(mail.body.find("iOS"), std::string::npos) << mail.body;
    EXPECT_EQ(HelpViewController::systemText().rfind("Linux " + platform::systemVersion(), 0), 0u);
    if (auto distribution = platform::distributionName()) {
        EXPECT_NE(mail.body.find("(" + *distribution + ")"), std::string::npos) << mail.body;
    }
}

// The mail link through a real opener program: what it receives as its one argument is the link.
TEST_F(InformationScreens, ContactMailReachesARealOpenerAsOneMailtoArgument) {
    auto dir = testsupport::tempDir();
    auto received = dir / "received";
    auto script = dir / "opener";
    testsupport::writeFile(
        script, "#!/bin/sh\n[ $# -eq 1 ] || exit 3\nprintf '%s' \"$1\" > '" + received.string() + "'\n");
    ::chmod(script.c_str(), 0755);
    LinkOpener::setOpener(nullptr);
    platform::setURLOpenerForTesting(script.string());
    auto help = ui::ViewController::create<HelpViewController>();
    presentInStack(help);
    ASSERT_TRUE(tapRow(*help->tableView, {0, 2}));
    ASSERT_TRUE(testsupport::waitForFile(received));
    Mailto mail = parseMailto(testsupport::readFile(received));
    EXPECT_EQ(mail.to, information::kSupportAddress);
    EXPECT_EQ(mail.subject, "");
    EXPECT_EQ(mail.body.substr(0, 9), "\r\n\r\nApp: ");
    EXPECT_NE(mail.body.find("\r\nSystem: Linux " + platform::systemVersion()), std::string::npos);
    EXPECT_EQ(window().currentAlert(), nullptr);
}

// A real opener that takes its time (here, until the test lets it go) never holds the window: the
// tap returns at once and the loop's timers go on; when the opener then fails, the "Cannot Open"
// alert comes all the same, and when it opens the link, nothing does.
TEST_F(InformationScreens, ASlowOpenerNeverHoldsTheWindowAndAFailureStillAlerts) {
    for (const int status : {1, 0}) {
        SCOPED_TRACE(status);
        auto dir = testsupport::tempDir();
        auto script = dir / "opener", go = dir / "go", ended = dir / "ended";
        testsupport::writeFile(script, "#!/bin/sh\nwhile [ ! -e '" + go.string() +
                                           "' ]; do sleep 0.02; done\necho 1 > '" + ended.string() +
                                           "'\nexit " + std::to_string(status) + "\n");
        ::chmod(script.c_str(), 0755);
        LinkOpener::setOpener(nullptr);
        platform::setURLOpenerForTesting(script.string());
        auto help = ui::ViewController::create<HelpViewController>();
        presentInStack(help);
        ASSERT_TRUE(tapRow(*help->tableView, {0, 1}));  // Online Help
        int ticks = 0;
        auto timer =
            platform::MainLoop::main().scheduleTimerSeconds(0.01, true, [&](platform::Timer&) { ++ticks; });
        run(0.5);
        timer->invalidate();
        EXPECT_GE(ticks, 50);
        EXPECT_FALSE(std::filesystem::exists(ended)) << "the opener ended before it was let go";
        EXPECT_EQ(window().currentAlert(), nullptr);
        testsupport::writeFile(go, "go");
        ASSERT_TRUE(testsupport::waitForFile(ended));
        // The opener's answer reaches the main loop from another thread, in real time.
        for (int i = 0; i < (status ? 6000 : 50) && !window().currentAlert(); ++i) {
            turn();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (status == 0) {
            EXPECT_EQ(window().currentAlert(), nullptr);
        } else {
            auto* alert = window().currentAlert();
            ASSERT_NE(alert, nullptr);
            EXPECT_EQ(alert->title(), "Cannot Open");
            EXPECT_NE(alert->message().find(information::kOnlineHelpURL), std::string::npos)
                << alert->message();
            ASSERT_TRUE(window().dismissAlert(0));
        }
        window_.reset();
        turn();
    }
}

TEST_F(InformationScreens, WhenNothingCanOpenALinkAnAlertNamesIt) {
    struct Case {
        const char* what;
        bool brisel;
        int row;
        std::string shown;  // what the message must name
    } cases[] = {{"online help", false, 1, information::kOnlineHelpURL},
                 {"contact mail", false, 2, information::kSupportAddress},
                 {"phone app", true, 0, information::kPhoneAppStoreURL},
                 {"pad app", true, 1, information::kPadAppStoreURL}};
    // Both a refusing opener and an opener program that does not exist.
    for (bool realProgram : {false, true}) {
        for (const auto& c : cases) {
            if (realProgram) {
                LinkOpener::setOpener(nullptr);
                platform::setURLOpenerForTesting((testsupport::tempDir() / "no-such-opener").string());
            } else {
                opens = false;
            }
            std::shared_ptr<ui::ViewController> screen;
            ui::TableView* table;
            if (c.brisel) {
                auto s = ui::ViewController::create<BriselAppsViewController>();
                table = s->tableView.get();
                screen = s;
            } else {
                auto s = ui::ViewController::create<HelpViewController>();
                table = s->tableView.get();
                screen = s;
            }
            auto nav = presentInStack(screen);
            ASSERT_TRUE(tapRow(*table, {0, c.row})) << c.what;
            auto* alert = window().currentAlert();
            ASSERT_NE(alert, nullptr) << c.what;
            EXPECT_EQ(alert->title(), "Cannot Open");
            EXPECT_NE(alert->message().find(c.shown), std::string::npos)
                << c.what << ": " << alert->message();
            ASSERT_EQ(alert->numberOfButtons(), 1);
            if (realProgram && c.row == 2) keepSnapshot("no-mail-handler-alert.png");
            EXPECT_EQ(alert->buttonTitle(0), "OK");
            // The screen stays as it was; the alert goes with its button and the row still works.
            EXPECT_EQ(nav->topViewController(), screen.get());
            ASSERT_TRUE(window().dismissAlert(0));
            EXPECT_EQ(window().currentAlert(), nullptr);
            opens = true;
            LinkOpener::setOpener([this](const std::string& url) {
                opened.push_back(url);
                return opens;
            });
            platform::setURLOpenerForTesting(std::nullopt);
            opened.clear();
            ASSERT_TRUE(tapRow(*table, {0, c.row}));
            EXPECT_EQ(opened.size(), 1u) << c.what;
            EXPECT_EQ(window().currentAlert(), nullptr);
            window_.reset();
            turn();
        }
    }
}

TEST_F(InformationScreens, MailtoLinksEncodeEverythingThatCouldBreakThem) {
    struct Case {
        const char* what;
        MailDraft mail;
        const char* url;
    } cases[] = {
        {"empty subject and body", {{"help@example.org"}, "", ""}, "mailto:help@example.org?subject=&body="},
        {"line breaks", {{"a@b.c"}, "", "\n\nx"}, "mailto:a@b.c?subject=&body=%0D%0A%0D%0Ax"},
        {"header injection",
         {{"a@b.c"}, "x&cc=evil@d.e", "y?z#w%"},
         "mailto:a@b.c?subject=x%26cc%3Devil%40d.e&body=y%3Fz%23w%25"},
        {"spaces and non-ASCII",
         {{"a@b.c"}, "A4 = 440", "♯ é"},
         "mailto:a@b.c?subject=A4%20%3D%20440&body=%E2%99%AF%20%C3%A9"},
        {"two recipients", {{"a@b.c", "d e@f.g"}, "", ""}, "mailto:a@b.c,d%20e@f.g?subject=&body="},
    };
    for (const auto& c : cases) {
        const std::string url = LinkOpener::mailtoURL(c.mail);
        EXPECT_EQ(url, c.url) << c.what;
        Mailto back = parseMailto(url);
        EXPECT_EQ(back.subject, c.mail.subject) << c.what;
        EXPECT_EQ(back.fields.size(), 2u) << c.what;
    }
}

TEST_F(InformationScreens, AcknowledgementsShowTheNoticesWithoutDone) {
    auto help = ui::ViewController::create<HelpViewController>();
    auto nav = presentInStack(help);
    ASSERT_NE(nav->navigationBar().rightButton(), nullptr);  // the stack's Done on Help
    auto info = ui::ViewController::create<InfoViewController>();
    nav->pushViewController(info, true);
    run(0.4);
    EXPECT_EQ(nav->topViewController(), info.get());
    EXPECT_EQ(nav->navigationBar().title(), "Acknowledgements");
    EXPECT_EQ(info->navigationItem().rightBarButtonItem, nullptr);
    EXPECT_EQ(nav->navigationBar().rightButton(), nullptr);
    EXPECT_NE(nav->navigationBar().backButton(), nullptr);
    EXPECT_EQ(nav->navigationBar().barStyle(), ui::BarStyle::Black);

    auto& text = *info->ackTextView;
    // Below the bar the text keeps to the screen's view, so its end can be scrolled into sight.
    EXPECT_EQ(text.frame(), ui::Rect(0, 0, 568, 320 - 44));
    EXPECT_EQ(text.convertPointTo({0, text.bounds().height()}, nullptr).y, 320);
    EXPECT_FALSE(text.isEditable());
    EXPECT_EQ(text.backgroundColor(), Color::rgb255(33, 33, 33));
    const std::string& notices = text.text();
    for (const char* part : {"OpenSSL", "SQLCipher", "Lato"})
        EXPECT_NE(notices.find(part), std::string::npos) << part;
    EXPECT_GT(text.contentHeight(), 320 * 10);
    keepSnapshot("acknowledgements.png");
    // The text is drawn from the top of the view (light grey on the dark ground), at the scale of
    // the screen as at 1: its height measured for scrolling differs from the height laid out at 2.
    for (double scale : {1.0, 2.0}) {
        auto snap = window().snapshot(scale);
        EXPECT_TRUE(hasInk(snap, ui::Rect(10 * scale, 44 * scale, 540 * scale, 30 * scale),
                           Color::rgb255(33, 33, 33)))
            << scale;
    }
    // Back to Help: its "Done" returns.
    ASSERT_TRUE(window().tapView("nav.back"));
    run(0.4);
    EXPECT_EQ(nav->topViewController(), help.get());
    EXPECT_NE(nav->navigationBar().rightButton(), nullptr);
}

// The notices are long (well over a hundred kilobytes): they are laid out once when the screen
// opens, each frame draws only the paragraphs in sight, and the wheel and a drag scroll them as
// they scroll every other scrolling view, down to the last line.
TEST_F(InformationScreens, AcknowledgementsLayOutOnceDrawWhatShowsAndScrollByWheelAndDrag) {
    auto help = ui::ViewController::create<HelpViewController>();
    auto nav = presentInStack(help);
    auto info = ui::ViewController::create<InfoViewController>();
    nav->pushViewController(info, true);
    // The frames of the slide, as the window draws them.
    for (int i = 0; i < 8; ++i) {
        run(0.05);
        window().snapshot(1);
    }
    auto& text = *info->ackTextView;
    ASSERT_GT(text.text().size(), 50'000u);
    ASSERT_GT(text.paragraphCount(), 500u);
    const ui::Rect visible = text.bounds();
    // Every paragraph drawn reaches the visible part, and every one that reaches it is drawn.
    auto checkDrawn = [&](const char* when) {
        window().snapshot(2);
        auto [first, end] = text.lastDrawnParagraphs();
        const ui::Rect shown = text.bounds();
        ASSERT_LT(first, end) << when;
        for (std::size_t i = first; i < end; ++i) {
            const ui::Rect p = text.paragraphFrame(i);
            EXPECT_TRUE(p.maxY() > shown.minY() && p.minY() < shown.maxY()) << when << " " << i;
        }
        if (first > 0) {
            EXPECT_LE(text.paragraphFrame(first - 1).maxY(), shown.minY()) << when;
        }
        if (end < text.paragraphCount()) {
            EXPECT_GE(text.paragraphFrame(end).minY(), shown.maxY()) << when;
        }
        EXPECT_LT(end - first, 40u) << when;  // a screenful, not the whole text
    };
    checkDrawn("opened");
    EXPECT_EQ(text.contentOffset().y, 0);

    // The wheel over the text: 40 points a notch, as over every scrolling view.
    const ui::Point over = text.convertPointTo({visible.midX(), visible.midY()}, nullptr);
    EXPECT_TRUE(window().scrollWheel(over, 3 * 40));
    EXPECT_EQ(text.contentOffset().y, 120);
    checkDrawn("after the wheel");
    // A drag up by 100 points shows 100 points further down.
    window().touchDown(over);
    for (int i = 1; i <= 10; ++i) window().touchMove({over.x, over.y - 10 * i});
    window().touchUp({over.x, over.y - 100});
    run(0.5);
    EXPECT_NEAR(text.contentOffset().y, 220, 1e-9);
    // To the end: the last paragraph is drawn, and no further.
    for (int i = 0; i < 5000 && text.contentOffset().y < text.maximumOffset().y; ++i) window().scrollWheel(over, 400);
    EXPECT_EQ(text.contentOffset().y, text.maximumOffset().y);
    EXPECT_EQ(text.maximumOffset().y, text.contentHeight() - text.bounds().height());
    checkDrawn("at the end");
    EXPECT_EQ(text.lastDrawnParagraphs().second, text.paragraphCount());
    EXPECT_FALSE(window().scrollWheel(over, 40));  // at its end: nothing more to scroll
    keepSnapshot("acknowledgements-end.png");
    // All that on the one layout made when the screen opened.
    EXPECT_EQ(text.layoutCount(), 1u);

    ASSERT_TRUE(window().tapView("nav.back"));
    run(0.4);
    EXPECT_EQ(nav->topViewController(), help.get());
    EXPECT_EQ(text.layoutCount(), 1u);
}

TEST_F(InformationScreens, OtherApplicationsListTheMakersTwoApplications) {
    auto apps = ui::ViewController::create<BriselAppsViewController>();
    presentInStack(apps);
    EXPECT_EQ(apps->title(), "More by Brisel");
    auto& t = *apps->tableView;
    ASSERT_EQ(t.numberOfSections(), 1);
    ASSERT_EQ(t.numberOfRows(0), 2);
    t.layoutIfNeeded();
    ASSERT_NE(t.headerView(0), nullptr);  // an empty title still makes a header
    EXPECT_EQ(t.headerView(0)->textLabel().text(), "");
    EXPECT_EQ(t.headerView(0)->textLabel().textColor(), Color::rgb255(116, 122, 130));
    // Each row says, plainly, that it opens a web page, and which tuner's: the one running here,
    // then the maker's for tablets.
    const std::pair<const char*, const char*> rows[] = {{"Dudir", "Web page of this tuner"},
                                                        {"Dudir HD", "Web page of our tuner for tablets"}};
    for (int i = 0; i < 2; ++i) {
        auto* cell = t.cellForRow({0, i});
        ASSERT_NE(cell, nullptr);
        const auto& entry = apps->arrayOfApps[static_cast<std::size_t>(i)];
        EXPECT_EQ(cell->reuseIdentifier(), "cell_stylesubtitle");
        EXPECT_EQ(cell->style(), ui::TableViewCellStyle::Subtitle);
        EXPECT_EQ(cell->textLabel().text(), rows[i].first);
        ASSERT_NE(cell->detailTextLabel(), nullptr);
        EXPECT_EQ(cell->detailTextLabel()->text(), rows[i].second);
        EXPECT_EQ(cell->detailTextLabel()->textColor(), Color::rgb255(164, 164, 164));
        ASSERT_NE(cell->imageView().image(), nullptr) << entry.at("imageFileName");
        EXPECT_EQ(cell->imageView().image()->size(), (ui::Size{40, 40}));
        EXPECT_EQ(cell->accessoryType(), ui::TableViewCellAccessoryType::None);
    }
    EXPECT_NE(apps->arrayOfApps[0].at("appName"), apps->arrayOfApps[1].at("appName"));
    keepSnapshot("more-by-brisel.png");
    ASSERT_TRUE(tapRow(t, {0, 1}));
    ASSERT_TRUE(tapRow(t, {0, 0}));
    EXPECT_EQ(opened,
              (std::vector<std::string>{information::kPadAppStoreURL, information::kPhoneAppStoreURL}));
    // A row the list does not have opens nothing.
    apps->didSelectRow(t, {0, 2});
    EXPECT_EQ(opened.size(), 2u);
}

TEST_F(InformationScreens, OffsetChartIsReadOnEveryAppearance) {
    auto help = ui::ViewController::create<HelpViewController>();
    auto nav = presentInStack(help);
    auto chart = ui::ViewController::create<OffsetChartViewController>();
    nav->pushViewController(chart, false);
    turn();
    EXPECT_EQ(nav->navigationBar().title(), "Offset Charts");
    ASSERT_NE(chart->webView, nullptr);
    EXPECT_EQ(chart->view().get(), chart->webView.get());
    ASSERT_TRUE(chart->webView->hasDocument());
    EXPECT_GE(chart->webView->pageCount(), 1);
    EXPECT_EQ(chart->loadCount(), 1);
    // Something of the chart is drawn below the bar.
    keepSnapshot("offset-chart.png");
    auto snap = window().snapshot(1);
    EXPECT_TRUE(hasInk(snap, {0, 50, 568, 260}, Color::white()));
    // Away and back: read again.
    nav->pushViewController(ui::ViewController::create<InstructionsViewController>(), false);
    turn();
    nav->popViewController(false);
    turn();
    EXPECT_EQ(chart->loadCount(), 2);
    EXPECT_TRUE(chart->webView->hasDocument());
}

// The chart's numbers are written as every other number on the screens: with a point under C, a
// comma under de_DE, the Arabic decimal separator under ps_AF (read back from the file shown).
TEST_F(InformationScreens, OffsetChartWritesTheLocalesDecimalSeparator) {
    DUDIR_NEED_PROGRAMS("pdftotext");
    if (locale_t ps = newlocale(LC_NUMERIC_MASK, "ps_AF", static_cast<locale_t>(0)))
        freelocale(ps);
    else
        DUDIR_MISSING() << "the locale ps_AF (package locales-all)";
    struct Restore {
        std::optional<std::string> saved;
        ~Restore() {
            if (saved)
                setenv("LC_ALL", saved->c_str(), 1);
            else
                unsetenv("LC_ALL");
        }
    } restore{std::getenv("LC_ALL") ? std::optional<std::string>(std::getenv("LC_ALL")) : std::nullopt};
    struct Case {
        const char* locale;
        const char* offset;  // Werckmeister III's E♭, as the chart writes it
    } cases[] = {{"C", "+5.9"}, {"de_DE.UTF-8", "+5,9"}, {"ps_AF", "+5\u066B9"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        setenv("LC_ALL", c.locale, 1);
        auto chart = ui::ViewController::create<OffsetChartViewController>();
        presentInStack(chart);
        ASSERT_TRUE(chart->webView->hasDocument());
        std::string text;
        ASSERT_EQ(testsupport::runCommand(
                      "pdftotext -raw -enc UTF-8 '" + chart->webView->path().string() + "' -", &text),
                  0);
        EXPECT_NE(text.find(std::string(" ") + c.offset + " "), std::string::npos) << text.substr(0, 2000);
    }
}

TEST_F(InformationScreens, MissingOffsetChartIsLoggedAndTheScreenStaysEmpty) {
    // A bundle without the chart, then one whose chart is no PDF.
    const std::string realBundle = std::getenv("DUDIR_BUNDLE") ? std::getenv("DUDIR_BUNDLE") : "";
    struct Restore {
        std::string path;
        ~Restore() {
            setenv("DUDIR_BUNDLE", path.c_str(), 1);
            platform::Bundle::resetMainForTesting();
        }
    } restore{realBundle};
    auto bundle = testsupport::tempDir();
    setenv("DUDIR_BUNDLE", bundle.c_str(), 1);
    platform::Bundle::resetMainForTesting();
    platform::LogCapture log;
    auto chart = ui::ViewController::create<OffsetChartViewController>();
    auto nav = presentInStack(chart);
    EXPECT_EQ(chart->loadCount(), 1);
    EXPECT_FALSE(chart->webView->hasDocument());
    ASSERT_EQ(log.count("Error "), 1u);
    EXPECT_EQ(log.lines()[0].rfind("Error ", 0), 0u);
    EXPECT_NE(log.lines()[0].find("ZAVIRovidu_TemperamentOffest_Charts.pdf"), std::string::npos)
        << log.lines()[0];

    testsupport::writeFile(bundle / "ZAVIRovidu_TemperamentOffest_Charts.pdf", "not a pdf");
    nav->pushViewController(ui::ViewController::create<InstructionsViewController>(), false);
    turn();
    nav->popViewController(false);
    turn();
    EXPECT_EQ(chart->loadCount(), 2);
    EXPECT_FALSE(chart->webView->hasDocument());
    EXPECT_EQ(log.count("Error "), 2u);
}
