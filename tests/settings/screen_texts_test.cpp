// What every screen of "Settings & More" shows, as a person reads it: each screen is opened as a
// finger opens it, and every text on it (labels, buttons, fields and their placeholders, the
// navigation bar, every row, header and footer of its table, also those scrolled out of view) and in
// the alerts its rows raise is gathered. No text is a key of the strings table showing as itself,
// none calls the application by another application's name, and none says what is not so of a
// desktop program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/bundle.h"
#include "platform/foundation/localization.h"
#include "platform/ui/control.h"
#include "platform/ui/label.h"
#include "platform/ui/table_view.h"
#include "platform/ui/text_field.h"
#include "settings/more_view_controller.h"
#include "tests/settings/installed_settings_fixture.h"

using settingstest::InstalledSettingsTest;
using ui::IndexPath;

namespace {

// Keys that name what a text is for rather than being its English text ("… footer", "Settings
// header", "Gift instructions", "Copyright"...): the strings table must give each an English text.
bool isDescriptiveKey(const std::string& s) {
    static const char* const suffixes[] = {" footer", " header", " title", " account name", " channel name",
                                           " instructions", " url"};
    for (const char* suffix : suffixes) {
        const std::string x = suffix;
        if (s.size() > x.size() && s.compare(s.size() - x.size(), x.size(), x) == 0) return true;
    }
    return s == "Copyright";
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

class ScreenTexts : public InstalledSettingsTest {
  protected:
    void SetUp() override {
        InstalledSettingsTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        auto path = platform::Bundle::main().pathForResource("Localizable", "strings", "en.lproj");
        ASSERT_TRUE(path) << "no strings table in the bundle";
        auto table = platform::parseStringsFile(testsupport::readFile(*path));
        ASSERT_TRUE(table) << "the strings table does not parse";
        table_ = *table;
    }

    // Every text of the view tree; tables give every row, header and footer, in view or not.
    void gather(ui::View& v, const std::string& where) {
        if (auto* l = dynamic_cast<ui::Label*>(&v)) note(l->text(), where);
        if (auto* b = dynamic_cast<ui::Button*>(&v)) note(b->currentTitle(), where);
        if (auto* f = dynamic_cast<ui::TextField*>(&v)) {
            note(f->text(), where);
            note(f->placeholder(), where);
        }
        if (auto* t = dynamic_cast<ui::TableView*>(&v)) gatherTable(*t, where);
        const auto subviews = v.subviews();  // a copy: gathering a table lays out its cells
        for (const auto& s : subviews) gather(*s, where);
    }
    void gatherTable(ui::TableView& t, const std::string& where) {
        ui::TableViewDataSource* ds = t.dataSource();
        if (!ds) return;
        for (int s = 0; s < t.numberOfSections(); ++s) {
            if (auto h = ds->titleForHeader(t, s)) note(*h, where + " header " + std::to_string(s));
            if (auto f = ds->titleForFooter(t, s)) note(*f, where + " footer " + std::to_string(s));
            for (int r = 0; r < t.numberOfRows(s); ++r) {
                ui::TableViewCell* c = cell(t, {s, r});
                if (!c) continue;
                note(c->textLabel().text(), where);
                if (c->detailTextLabel()) note(c->detailTextLabel()->text(), where);
            }
        }
    }
    // The screen on top of the stack, with its navigation bar.
    void gatherTop(const std::string& where) {
        ASSERT_NE(top(), nullptr) << where;
        seenScreens_.insert(top()->className());
        note(top()->title(), where + " title");
        gather(nav_->navigationBar(), where + " bar");
        gather(*top()->view(), where);
    }
    void gatherAlert(const std::string& where) {
        auto* alert = window().currentAlert();
        ASSERT_NE(alert, nullptr) << where;
        note(alert->title(), where + " alert");
        note(alert->message(), where + " alert");
        for (const auto& b : alert->buttonTitles()) note(b, where + " alert");
        window().dismissAlert(0);
        turn();
    }
    void note(const std::string& text, const std::string& where) {
        if (!text.empty()) texts_.push_back({text, where});
    }
    // Opens a screen from "Settings & More" by the rows tapped on the way.
    void open(const std::vector<IndexPath>& path) {
        presentSettings();
        for (const IndexPath& ip : path) {
            auto* t = tableOf(*top()->view());
            ASSERT_NE(t, nullptr) << top()->className();
            ASSERT_TRUE(tapRow(*t, ip)) << top()->className() << " " << ip.section << "," << ip.row;
        }
    }
    static ui::TableView* tableOf(ui::View& v) {
        if (auto* t = dynamic_cast<ui::TableView*>(&v)) return t;
        for (const auto& s : v.subviews())
            if (auto* t = tableOf(*s)) return t;
        return nullptr;
    }

    struct Seen {
        std::string text, where;
    };
    std::vector<Seen> texts_;
    std::set<std::string> seenScreens_;
    std::map<std::string, std::string> table_;
};

}  // namespace

TEST_F(ScreenTexts, NoScreenShowsAKeyAsItsTextOrAnotherApplicationsName) {
    Temperament own;
    own.temperamentID = -1;
    own.name = "Mine";
    own.temperamentFamilyID = 1;
    own.A = own.As = own.B = own.C = own.Cs = own.D = own.Ds = own.E = own.F = own.Fs = own.G = own.Gs = "0";
    ASSERT_GT(model().insertNewTemperament(own), 0);
    model().updateUserChoicesWithTuningID(5);  // Drop D

    struct Screen {
        const char* name;
        std::vector<IndexPath> path;
    } screens[] = {
        {"Settings & More", {}},
        {"Instrument Tunings", {{0, 0}}},
        {"String instruments", {{0, 0}, {1, 0}}},
        {"Guitar", {{0, 0}, {1, 0}, {0, 0}}},
        {"Wind instruments", {{0, 0}, {2, 0}}},
        {"Calibration", {{0, 1}}},
        {"Temperaments", {{0, 2}}},
        {"Sweeter tunings", {{0, 2}, {1, 0}}},
        {"a sweeter family", {{0, 2}, {1, 0}, {0, 0}}},
        {"Historical", {{0, 2}, {2, 0}}},
        {"User temperaments", {{0, 2}, {3, 0}}},
        {"Offset charts", {{0, 2}, {4, 0}}},
        {"Input Source", {{1, 0}}},
        {"Help", {{3, 0}}},
        {"Instructions", {{3, 0}, {0, 0}}},
        {"More by Brisel", {{3, 1}}},
        {"Acknowledgements", {{6, 2}}},
    };
    for (const auto& s : screens) {
        SCOPED_TRACE(s.name);
        open(s.path);
        gatherTop(s.name);
    }
    // The transposition list, and the temperament editor for a new one.
    presentSettings();
    ASSERT_TRUE(tapRow(*more().tableView, {0, 0}));
    ASSERT_TRUE(window().tapView("chooser.transposition"));
    run(1);
    gatherTop("Transposition");
    presentSettings();
    ASSERT_TRUE(tapRow(*more().tableView, {0, 2}));
    ASSERT_TRUE(tapRow(*tableOf(*top()->view()), {3, 0}));
    ASSERT_TRUE(window().tapView("nav.right"));  // Edit
    run(1);
    gatherTop("User temperaments, editing");
    ASSERT_TRUE(window().tapView("nav.right"));  // Add
    run(1);
    gatherTop("Temperament editor");
    // The alerts of the rating and gift rows.
    presentSettings();
    ASSERT_TRUE(tapRow(*more().tableView, {4, 3}));
    gatherAlert("Rate / Review");
    ASSERT_TRUE(tapRow(*more().tableView, {4, 4}));
    gatherAlert("Gift");

    for (const char* screen :
         {"MoreViewController", "ChooseInstrumentViewController", "InstrumentFamilyViewController",
          "InstrumentSpecificViewController", "WindInstrumentTuningsViewController", "TransposingViewController",
          "CalibrationViewController", "TemperamentsViewController", "UserTemperamentViewController",
          "UserTemperamentDetailViewController", "InputSourceViewController"})
        EXPECT_TRUE(seenScreens_.count(screen)) << screen << " was not reached";
    ASSERT_GT(texts_.size(), 150u);
    const std::regex untrue("\\bphones?\\b|iphone|ipad|\\bios\\b|gift this app", std::regex::icase);
    for (const Seen& s : texts_) {
        EXPECT_FALSE(isDescriptiveKey(s.text)) << "\"" << s.text << "\" shows as its key on " << s.where;
        auto entry = table_.find(s.text);
        EXPECT_TRUE(entry == table_.end() || entry->second == s.text)
            << "\"" << s.text << "\" on " << s.where << " is a key whose text is \"" << entry->second << "\"";
        EXPECT_EQ(lower(s.text).find("zavirovidu"), std::string::npos) << "\"" << s.text << "\" on " << s.where;
        // Texts true of a desktop program: none calls it one for phones or tablets of a make, and
        // none sends the person to a store button that a store page in a browser does not have.
        EXPECT_FALSE(std::regex_search(s.text, untrue)) << "\"" << s.text << "\" on " << s.where;
    }
    // The footers a musician reads on the temperament hub and the input list are sentences.
    for (const Seen& s : texts_) {
        if (s.where.find("footer") != std::string::npos) {
            EXPECT_NE(s.text.find(' '), std::string::npos) << s.where;
        }
    }
}
