// Grouped tables: lazy reading of the data source, cell reuse by identifier, selection by touch
// (and none for a drag or while editing), headers and footers with their recolouring hook,
// scrolling to a row, editing with the delete control and swipe-to-delete, and a data source that
// rewrites itself from inside its own callbacks.
#include "platform/ui/table_view.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/ui/text.h"
#include "tests/platform/ui/ui_fixture.h"

using namespace ui;

namespace {

constexpr Color kBackground = Color::rgb255(33, 33, 33);
constexpr Color kCell = Color::rgb255(58, 62, 68);
constexpr Color kAccent = Color::rgb255(139, 206, 232);
constexpr Color kMuted = Color::rgb255(116, 122, 130);

// A settings-style screen: one grouped table whose rows are the `rows` lists, a checkmark on
// `checked`, the write-then-reload pattern on a tap, and deletion of rows.
class ListScreen : public ViewController, public TableViewDataSource, public TableViewDelegate {
  public:
    std::vector<std::vector<std::string>> rows;
    std::vector<std::optional<std::string>> headers, footers;
    std::optional<IndexPath> checked;
    bool deletable = false;
    int cellRequests = 0, cellsMade = 0;
    std::set<IndexPath> requested;
    std::vector<std::string> log;
    std::shared_ptr<TableView> table;

    void viewDidLoad() override {
        view()->setBackgroundColor(kBackground);
        table = View::make<TableView>(view()->bounds(), TableViewStyle::Grouped);
        table->setBackgroundColor(kBackground);
        table->setSeparatorColor(Color::black());
        table->setDataSource(std::static_pointer_cast<TableViewDataSource>(
            std::shared_ptr<ListScreen>(shared_from_this(), this)));
        table->setDelegate(std::static_pointer_cast<TableViewDelegate>(
            std::shared_ptr<ListScreen>(shared_from_this(), this)));
        view()->addSubview(table);
    }
    int numberOfSections(TableView&) override { return static_cast<int>(rows.size()); }
    int numberOfRows(TableView&, int s) override { return static_cast<int>(rows[s].size()); }
    std::optional<std::string> titleForHeader(TableView&, int s) override {
        return s < static_cast<int>(headers.size()) ? headers[s] : std::nullopt;
    }
    std::optional<std::string> titleForFooter(TableView&, int s) override {
        return s < static_cast<int>(footers.size()) ? footers[s] : std::nullopt;
    }
    std::shared_ptr<TableViewCell> cellForRow(TableView& t, IndexPath ip) override {
        ++cellRequests;
        requested.insert(ip);
        // Section 1 uses subtitle cells under their own identifier, like the notation rows.
        const bool subtitle = ip.section == 1;
        const std::string id = subtitle ? "cell_styleSubtitle" : "cell_style1";
        auto cell = t.dequeueReusableCell(id);
        if (!cell) {
            ++cellsMade;
            cell = View::make<TableViewCell>(
                subtitle ? TableViewCellStyle::Subtitle : TableViewCellStyle::Value1, id);
        }
        EXPECT_EQ(cell->style(), subtitle ? TableViewCellStyle::Subtitle : TableViewCellStyle::Value1);
        cell->setBackgroundColor(kCell);
        cell->setSelectionStyle(TableViewCellSelectionStyle::None);
        cell->textLabel().setText(rows[ip.section][ip.row]);
        cell->detailTextLabel()->setText(subtitle ? "subtitle" : "");
        cell->setTintColor(kAccent);
        cell->setAccessoryType(checked == ip ? TableViewCellAccessoryType::Checkmark
                                             : TableViewCellAccessoryType::None);
        cell->setEditingAccessoryType(TableViewCellAccessoryType::DisclosureIndicator);
        cell->setTag(ip.section * 1000 + ip.row);
        return cell;
    }
    void willDisplayHeaderView(TableView&, View& v, int s) override {
        log.push_back("header " + std::to_string(s));
        if (auto* hf = dynamic_cast<TableViewHeaderFooterView*>(&v)) {
            hf->backgroundView().setBackgroundColor(kBackground);
            hf->textLabel().setTextColor(kMuted);
        }
    }
    void willDisplayFooterView(TableView&, View&, int s) override {
        log.push_back("footer " + std::to_string(s));
    }
    // What the touches did (selections and deletions), without the display calls.
    std::vector<std::string> actions() const {
        std::vector<std::string> out;
        for (const auto& l : log)
            if (l.rfind("header", 0) != 0 && l.rfind("footer", 0) != 0) out.push_back(l);
        return out;
    }
    void didSelectRow(TableView& t, IndexPath ip) override {
        log.push_back("select " + std::to_string(ip.section) + "." + std::to_string(ip.row));
        // Write, re-read, reload: the pattern of every settings screen.
        checked = ip;
        t.reloadData();
    }
    void didDeselectRow(TableView&, IndexPath ip) override {
        log.push_back("deselect " + std::to_string(ip.section) + "." + std::to_string(ip.row));
    }
    bool commitsEditing() const override { return deletable; }
    void commitEditingStyle(TableView& t, TableViewCellEditingStyle style, IndexPath ip) override {
        ASSERT_EQ(style, TableViewCellEditingStyle::Delete);
        log.push_back("delete " + rows[ip.section][ip.row]);
        rows[ip.section].erase(rows[ip.section].begin() + ip.row);
        t.reloadData();  // the cell whose button was tapped goes back to the pool inside its own action
    }
};

std::vector<std::string> numbered(const std::string& prefix, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

}  // namespace

class TableViewTest : public uitest::WindowTest {
  protected:
    std::shared_ptr<ListScreen> show(std::vector<std::vector<std::string>> rows) {
        auto screen = ViewController::create<ListScreen>();
        screen->rows = std::move(rows);
        window_->setRootViewController(screen);
        runFor(0);
        return screen;
    }
    // The middle of a row in window points.
    Point rowPoint(TableView& t, IndexPath ip, double dx = 0) {
        Rect r = t.rectForRow(ip);
        return t.convertPointTo({r.midX() + dx, r.midY()}, nullptr);
    }
};

// A row with a title and a detail on its right: the title keeps its width, the detail is cut to
// what is left, and however long the detail is the two never overlap.
TEST_F(TableViewTest, AValueRowsDetailNeverRunsOverItsTitle) {
    struct Case {
        std::string title, detail;
    } cases[] = {
        {"Temperaments", "Equal Temperament"},
        {"Temperaments", std::string(150, 'a')},
        {"Concert A Calibration", "1" + std::string(308, '0') + ".000"},
        {std::string(80, 't'), std::string(80, 'd')},
        {"Temperaments", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title + " | " + c.detail);
        auto cell = View::make<TableViewCell>(TableViewCellStyle::Value1, "v");
        cell->setFrame(Rect(0, 0, 480, 44));
        cell->setAccessoryType(TableViewCellAccessoryType::DisclosureIndicator);
        cell->textLabel().setText(c.title);
        cell->detailTextLabel()->setText(c.detail);
        cell->layoutSubviews();
        const Rect title = cell->textLabel().frame(), detail = cell->detailTextLabel()->frame();
        const double avail = cell->contentView().bounds().width() - title.x() - 15;
        const double need = textWidth(c.title, cell->textLabel().font()) + 1;
        EXPECT_GE(title.width(), std::min(need, avail / 2));
        EXPECT_LE(title.maxX(), cell->contentView().bounds().width());
        if (!c.detail.empty()) {
            EXPECT_GE(detail.x(), title.maxX() + 10);
            EXPECT_LE(detail.maxX(), cell->contentView().bounds().width() - 15 + 0.001);
        }
        if (c.detail.size() < 20) {  // what fits is shown whole
            EXPECT_EQ(title.width(), need);
            EXPECT_EQ(detail.width(),
                      c.detail.empty() ? 0 : textWidth(c.detail, cell->detailTextLabel()->font()) + 1);
        }
    }
}

// A subtitle row's fitting height: the default for a detail of one line (as every detail is unless
// its label may wrap), taller by the lines a wrapping detail takes at the row's width beside its
// accessory; at that height the detail's frame holds its whole text, below the title.
TEST_F(TableViewTest, ASubtitleRowFitsADetailThatMayWrap) {
    const std::string longDetail = "F–C–G–D–A–E by 1/6, C♯–G♯–D♯–A♯ by 1/12 Pythagorean comma, B♭–F wide";
    struct Case {
        std::string detail;
        int lines;  // of the detail label
        TableViewCellAccessoryType accessory;
        bool taller;
    } cases[] = {
        {"Sixths and twelfths of the Pythagorean comma", 0, TableViewCellAccessoryType::Checkmark, false},
        {longDetail, 1, TableViewCellAccessoryType::Checkmark, false},
        {longDetail, 0, TableViewCellAccessoryType::None, true},
        {longDetail, 0, TableViewCellAccessoryType::Checkmark, true},
        {longDetail + " " + longDetail, 2, TableViewCellAccessoryType::None, true},
        {"", 0, TableViewCellAccessoryType::None, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.detail + " | " + std::to_string(c.lines));
        auto cell = View::make<TableViewCell>(TableViewCellStyle::Subtitle, "s");
        cell->setFrame(Rect(0, 0, 400, 44));
        cell->setAccessoryType(c.accessory);
        cell->textLabel().setText("Bach/Lehman (2005)");
        Label& detail = *cell->detailTextLabel();
        detail.setText(c.detail);
        detail.setNumberOfLines(c.lines);
        const double height = cell->fittingHeight();
        EXPECT_EQ(height > TableViewCell::kDefaultHeight, c.taller) << height;
        cell->setFrame(Rect(0, 0, 400, height));
        cell->layoutSubviews();
        const Rect d = detail.frame(), t = cell->textLabel().frame();
        EXPECT_LE(t.maxY(), d.minY() + 0.001);
        EXPECT_GE(t.minY(), 0);
        EXPECT_LE(d.maxY(), height + 0.001);
        if (c.lines != 1 && !c.detail.empty()) {
            TextStyle style;
            style.font = detail.font();
            style.numberOfLines = c.lines;
            EXPECT_LE(textBlockHeight(c.detail, style, d.width()), d.height());
        }
    }
}

TEST_F(TableViewTest, ReadsOnlyVisibleRowsAndReusesCellsByIdentifier) {
    auto s = show({numbered("a", 60)});
    TableView& t = *s->table;
    // 320 points hold the 35-point top spacing and 7 rows (the eighth shows in part).
    EXPECT_EQ(t.numberOfRows(0), 60);
    EXPECT_EQ(s->cellRequests, 7);
    EXPECT_EQ(t.visibleCells().size(), 7u);
    EXPECT_EQ(t.cellForRow({0, 30}), nullptr);
    ASSERT_NE(t.cellForRow({0, 0}), nullptr);
    EXPECT_EQ(t.cellForRow({0, 0})->textLabel().text(), "a0");
    EXPECT_EQ(t.contentSize().height, 35 + 60 * 44 + 18);

    // Scrolling through the whole list makes no more cells than fit on screen at once.
    std::set<TableViewCell*> seen;
    for (double y = 0; y <= t.maximumOffset().y; y += 30) {
        t.setContentOffset({0, y});
        for (auto* c : t.visibleCells()) seen.insert(c);
        for (auto ip : t.indexPathsForVisibleRows())
            EXPECT_EQ(t.cellForRow(ip)->textLabel().text(), "a" + std::to_string(ip.row));
    }
    EXPECT_EQ(s->requested.size(), 60u);
    EXPECT_LE(s->cellsMade, 9);
    EXPECT_EQ(static_cast<int>(seen.size()), s->cellsMade);
    EXPECT_EQ(t.cellForRow({0, 0}), nullptr);
    ASSERT_NE(t.cellForRow({0, 59}), nullptr);
    EXPECT_EQ(t.cellForRow({0, 59})->tag(), 59);
}

TEST_F(TableViewTest, ReuseKeepsStylesApartAndLeavesNoStaleCheckmark) {
    auto s = show({numbered("value", 8), numbered("subtitle", 8)});
    s->checked = IndexPath{0, 0};
    TableView& t = *s->table;
    t.reloadData();
    ASSERT_EQ(t.cellForRow({0, 0})->currentAccessoryType(), TableViewCellAccessoryType::Checkmark);
    // Scroll to the end: cells of the first section come back only for value-1 rows, and the
    // subtitle rows get subtitle cells (checked in the data source).
    t.scrollToRow({1, 7}, TableViewScrollPosition::Bottom, false);
    t.scrollToRow({0, 0}, TableViewScrollPosition::Top, false);
    for (auto ip : t.indexPathsForVisibleRows()) {
        const auto expected =
            ip == IndexPath{0, 0} ? TableViewCellAccessoryType::Checkmark : TableViewCellAccessoryType::None;
        EXPECT_EQ(t.cellForRow(ip)->currentAccessoryType(), expected) << ip.section << "." << ip.row;
    }
}

TEST_F(TableViewTest, TapSelectsDragDoesNotAndTheCheckmarkMovesAfterTheReload) {
    auto s = show({{"Mixed", "Sharps", "Flats"}, {"One"}});
    s->headers = {"Notation", std::nullopt};
    s->footers = {std::nullopt, "About these rows"};
    TableView& t = *s->table;
    t.reloadData();
    EXPECT_EQ(s->log, (std::vector<std::string>{"header 0", "footer 1"}));
    s->log.clear();

    EXPECT_TRUE(window_->tap(rowPoint(t, {0, 2})));
    EXPECT_EQ(s->actions(), (std::vector<std::string>{"select 0.2"}));
    EXPECT_EQ(t.cellForRow({0, 2})->currentAccessoryType(), TableViewCellAccessoryType::Checkmark);
    EXPECT_EQ(t.cellForRow({0, 0})->currentAccessoryType(), TableViewCellAccessoryType::None);
    // The checkmark is drawn in the cell's tint, and only on that row.
    auto snap = window_->snapshot(1);
    auto tinted = [&](IndexPath ip) {
        TableViewCell* c = t.cellForRow(ip);
        Rect acc = Rect(c->bounds().width() - 40, 0, 40, c->bounds().height());
        Point o = c->convertPointTo(acc.origin, nullptr);
        int n = 0;
        for (int y = 0; y < acc.height(); ++y)
            for (int x = 0; x < acc.width(); ++x) {
                Color px = snap->pixel(static_cast<int>(o.x) + x, static_cast<int>(o.y) + y);
                n += px.g > 0.6 && px.b > 0.7 && px.r < 0.6;  // the accent, blended or not
            }
        return n;
    };
    EXPECT_GT(tinted({0, 2}), 5);
    EXPECT_EQ(tinted({0, 0}), 0);
    EXPECT_EQ(tinted({0, 1}), 0);

    // Selecting another row deselects the first (the reload cleared it, so no deselect is told).
    s->log.clear();
    EXPECT_TRUE(window_->tap(rowPoint(t, {1, 0})));
    EXPECT_EQ(s->actions(), (std::vector<std::string>{"select 1.0"}));
    EXPECT_EQ(t.indexPathForSelectedRow(), std::nullopt);  // reloaded
    t.selectRow({0, 1}, false, TableViewScrollPosition::None);
    s->log.clear();
    EXPECT_TRUE(window_->tap(rowPoint(t, {0, 0})));
    EXPECT_EQ(s->actions(), (std::vector<std::string>{"deselect 0.1", "select 0.0"}));

    // A drag is a scroll, not a tap; a tap on a header selects nothing.
    s->log.clear();
    Point p = rowPoint(t, {0, 1});
    window_->touchDown(p);
    window_->touchMove({p.x, p.y - 30});
    window_->touchUp({p.x, p.y - 30});
    runFor(0.4);
    Rect header = t.rectForHeader(0);
    window_->tap(t.convertPointTo({20, header.midY()}, nullptr));
    EXPECT_TRUE(s->actions().empty());
    ASSERT_NE(t.headerView(0), nullptr);
    EXPECT_EQ(t.headerView(0)->textLabel().text(), "Notation");
    EXPECT_EQ(t.headerView(0)->textLabel().textColor(), kMuted);
    EXPECT_EQ(t.headerView(1), nullptr);  // no title, no view
    ASSERT_NE(t.footerView(1), nullptr);
    EXPECT_EQ(t.footerView(1)->textLabel().text(), "About these rows");
}

TEST_F(TableViewTest, ScrollToRowMovesTheLeastOrToTheAskedPlace) {
    auto s = show({numbered("a", 30)});
    TableView& t = *s->table;
    const double h = t.bounds().height();
    struct Case {
        IndexPath row;
        TableViewScrollPosition position;
        double startOffset;
        double expected;  // offset after the scroll
    };
    const Rect r10 = t.rectForRow({0, 10}), r2 = t.rectForRow({0, 2});
    const Case cases[] = {
        {{0, 10}, TableViewScrollPosition::None, 0, r10.maxY() - h},  // below: its bottom to the bottom
        {{0, 2}, TableViewScrollPosition::None, 0, 0},                // in view already: no move
        {{0, 2}, TableViewScrollPosition::None, 300, r2.minY()},      // above: its top to the top
        {{0, 10}, TableViewScrollPosition::Top, 0, r10.minY()},
        {{0, 10}, TableViewScrollPosition::Middle, 0, r10.midY() - h / 2},
        {{0, 0}, TableViewScrollPosition::Bottom, 200, 0},                // clamped at the top
        {{0, 29}, TableViewScrollPosition::Top, 0, t.maximumOffset().y},  // clamped at the end
    };
    for (const auto& c : cases) {
        t.setContentOffset({0, c.startOffset});
        t.scrollToRow(c.row, c.position, false);
        EXPECT_DOUBLE_EQ(t.contentOffset().y, c.expected) << c.row.row << " from " << c.startOffset;
        EXPECT_NE(t.cellForRow(c.row), nullptr);
    }
    // Animated: it slides there over 0.3 s and the rows on the way are laid out.
    t.setContentOffset({0, 0});
    int ended = 0;
    t.didEndScrollingAnimation = [&](ScrollView&) { ++ended; };
    t.scrollToRow({0, 25}, TableViewScrollPosition::None, true);
    EXPECT_EQ(t.contentOffset().y, 0);
    runFor(0.35);
    EXPECT_DOUBLE_EQ(t.contentOffset().y, t.rectForRow({0, 25}).maxY() - h);
    EXPECT_EQ(ended, 1);
    EXPECT_NE(t.cellForRow({0, 25}), nullptr);
}

TEST_F(TableViewTest, EditingDeleteControlAndSwipeToDelete) {
    auto s = show({{"Mine", "Yours", "Theirs"}});
    s->deletable = true;
    TableView& t = *s->table;
    t.reloadData();

    // Outside editing, a leftward swipe shows "Delete"; a tap elsewhere puts it away and selects nothing.
    Point p = rowPoint(t, {0, 1}, 100);
    window_->touchDown(p);
    window_->touchMove({p.x - 60, p.y + 2});
    window_->touchUp({p.x - 60, p.y + 2});
    EXPECT_EQ(t.deleteConfirmationRow(), (IndexPath{0, 1}));
    ASSERT_NE(window_->findView("cell.delete"), nullptr);
    window_->tap(rowPoint(t, {0, 0}));
    EXPECT_EQ(t.deleteConfirmationRow(), std::nullopt);
    EXPECT_EQ(window_->findView("cell.delete"), nullptr);
    EXPECT_TRUE(s->actions().empty());

    // Swipe again and tap "Delete": the data source deletes and reloads from inside the button's action.
    window_->touchDown(p);
    window_->touchMove({p.x - 60, p.y});
    window_->touchUp({p.x - 60, p.y});
    EXPECT_TRUE(window_->tapView("cell.delete"));
    EXPECT_EQ(s->actions(), (std::vector<std::string>{"delete Yours"}));
    EXPECT_EQ(t.numberOfRows(0), 2);
    EXPECT_EQ(t.cellForRow({0, 1})->textLabel().text(), "Theirs");
    runFor(0);

    // Editing mode: the editing accessory shows, taps select nothing unless allowed, and the red
    // control leads to the same "Delete".
    s->log.clear();
    t.setEditing(true, true);
    EXPECT_EQ(t.cellForRow({0, 0})->currentAccessoryType(), TableViewCellAccessoryType::DisclosureIndicator);
    ASSERT_NE(t.cellForRow({0, 0})->editingControl(), nullptr);
    window_->tap(rowPoint(t, {0, 0}, 100));
    EXPECT_TRUE(s->actions().empty());
    t.setAllowsSelectionDuringEditing(true);
    window_->tap(rowPoint(t, {0, 0}, 100));
    EXPECT_EQ(s->actions(), (std::vector<std::string>{"select 0.0"}));
    s->log.clear();
    Rect control = t.cellForRow({0, 1})->editingControl()->frame();
    window_->tap(t.cellForRow({0, 1})->convertPointTo(control.center(), nullptr));
    EXPECT_EQ(t.deleteConfirmationRow(), (IndexPath{0, 1}));
    EXPECT_TRUE(window_->tapView("cell.delete"));
    EXPECT_EQ(s->actions(), (std::vector<std::string>{"delete Theirs"}));
    EXPECT_EQ(t.numberOfRows(0), 1);
    EXPECT_TRUE(t.isEditing());
    t.setEditing(false);
    EXPECT_EQ(t.cellForRow({0, 0})->editingControl(), nullptr);
    EXPECT_EQ(t.cellForRow({0, 0})->currentAccessoryType(), TableViewCellAccessoryType::Checkmark);

    // A data source that does not commit edits offers no swipe.
    s->deletable = false;
    t.reloadData();
    p = rowPoint(t, {0, 0}, 100);
    window_->touchDown(p);
    window_->touchMove({p.x - 60, p.y});
    window_->touchUp({p.x - 60, p.y});
    EXPECT_EQ(t.deleteConfirmationRow(), std::nullopt);
}

// Whichever way "Delete" shows, the title keeps its start beside the red control and ends before the
// button: it is shortened, never hidden under either.
TEST_F(TableViewTest, TheDeleteButtonNeverCoversTheTitle) {
    auto s = show({{"Christopher's Temperament With A Long Name", "Short"}});
    s->deletable = true;
    TableView& t = *s->table;
    t.reloadData();
    auto inWindow = [](const View& v) {
        const Point a = v.convertPointTo({0, 0}, nullptr),
                    z = v.convertPointTo({v.bounds().width(), 0}, nullptr);
        return std::pair<double, double>{a.x, z.x};
    };
    for (bool editing : {false, true}) {
        SCOPED_TRACE(editing ? "editing" : "swiped");
        t.setEditing(editing);
        TableViewCell* cell = t.cellForRow({0, 0});
        ASSERT_NE(cell, nullptr);
        const auto [titleStart, titleEndBefore] = inWindow(cell->textLabel());
        if (editing) {
            Rect control = cell->editingControl()->frame();
            window_->tap(cell->convertPointTo(control.center(), nullptr));
        } else {
            Point p = rowPoint(t, {0, 0}, 200);
            window_->touchDown(p);
            window_->touchMove({p.x - 60, p.y});
            window_->touchUp({p.x - 60, p.y});
        }
        ASSERT_EQ(t.deleteConfirmationRow(), (IndexPath{0, 0}));
        ASSERT_NE(cell->deleteConfirmationButton(), nullptr);
        const auto [start, end] = inWindow(cell->textLabel());
        EXPECT_EQ(start, titleStart);  // the title does not slide under the red control
        if (editing) {
            EXPECT_GE(start, inWindow(*cell->editingControl()).second);
        }
        EXPECT_LE(end, inWindow(*cell->deleteConfirmationButton()).first);
        EXPECT_LE(end, titleEndBefore);
        window_->tap(rowPoint(t, {0, 1}, 100));
        EXPECT_EQ(t.deleteConfirmationRow(), std::nullopt);
    }
}

TEST_F(TableViewTest, GroupedLookAndAGoneDataSource) {
    auto s = show({{"Version", "Build"}});
    s->headers = {"About"};
    s->footers = {"Copyright"};
    TableView& t = *s->table;
    t.reloadData();
    auto snap = window_->snapshot(1);
    Rect row = t.rectForRow({0, 0});
    // Header spacing shows the table's background, the row its cell colour, a black separator below the last
    // row.
    EXPECT_EQ(snap->pixel(5, 5), kBackground);
    EXPECT_EQ(snap->pixel(5, static_cast<int>(row.midY())), kCell);
    Rect last = t.rectForRow({0, 1});
    EXPECT_EQ(window_->snapshot(2)->pixel(10, static_cast<int>(2 * last.maxY()) - 1), Color::black());
    // The screen's table outlives a data source that went away: it shows nothing, and does not crash.
    auto table = s->table;
    window_->setRootViewController(ViewController::create());
    s.reset();
    runFor(0);
    table->reloadData();
    EXPECT_EQ(table->numberOfSections(), 0);
    EXPECT_TRUE(table->visibleCells().empty());
}

namespace {

// A view in a row that counts the taps it is handed.
class TapTaker : public View {
  public:
    using View::View;
    bool takesTapsInTables() const override { return true; }
    void touchesBegan(Point p) override { began.push_back(p); }
    void touchesEnded(Point p) override { ended.push_back(p); }
    std::vector<Point> began, ended;
};

}  // namespace

TEST_F(TableViewTest, HeaderAndFooterViewsFrameTheRowsAndFollowTheirHeights) {
    auto s = show({{"a", "b", "c"}});
    TableView& t = *s->table;
    t.setContentOffset({0, 0});
    const double rowsHeight = t.rectForSection(0).height();
    const double w = t.bounds().width();
    auto header = View::make<View>(Rect{0, 0, 10, 99});
    auto footer = View::make<View>(Rect{0, 0, 10, 50});
    t.setTableHeaderView(header);
    t.setTableFooterView(footer);
    // The header on top at the table's width, the rows under it, the footer under the last row.
    EXPECT_EQ(header->frame(), (Rect{0, 0, w, 99}));
    EXPECT_EQ(t.rectForSection(0).y(), 99);
    EXPECT_EQ(t.rectForRow({0, 0}).y(), 99 + t.rectForHeader(0).height());
    EXPECT_EQ(footer->frame(), (Rect{0, 99 + rowsHeight, w, 50}));
    EXPECT_EQ(t.contentSize().height, 99 + rowsHeight + 50);
    EXPECT_EQ(header->superview(), &t);
    // A footer that grows moves nothing above it and lengthens the content.
    footer->setFrame({0, 0, w, 200});
    t.layoutIfNeeded();
    EXPECT_EQ(footer->frame(), (Rect{0, 99 + rowsHeight, w, 200}));
    EXPECT_EQ(t.contentSize().height, 99 + rowsHeight + 200);
    // A reload keeps both; removing them gives the room back.
    t.reloadData();
    EXPECT_EQ(header->superview(), &t);
    EXPECT_EQ(footer->superview(), &t);
    t.setTableHeaderView(nullptr);
    t.setTableFooterView(nullptr);
    EXPECT_EQ(header->superview(), nullptr);
    EXPECT_EQ(footer->superview(), nullptr);
    EXPECT_EQ(t.rectForSection(0).y(), 0);
    EXPECT_EQ(t.contentSize().height, rowsHeight);
}

TEST_F(TableViewTest, TapsReachAViewInARowThatTakesThemDragsScroll) {
    auto s = show({numbered("row ", 30)});
    TableView& t = *s->table;
    TableViewCell* cell = t.cellForRow({0, 1});
    ASSERT_TRUE(cell);
    auto taker = View::make<TapTaker>(cell->bounds());
    cell->addSubview(taker);
    Point at = rowPoint(t, {0, 1});
    Point local = taker->convertPointFrom(at, nullptr);
    EXPECT_EQ(window_->contentView().hitTest(at), &t);
    EXPECT_EQ(t.cellForRow({0, 1}), cell);
    EXPECT_EQ(t.ScrollView::hitTest(t.convertPointFrom(at, nullptr)), taker.get());
    EXPECT_TRUE(window_->tap(at));
    ASSERT_EQ(taker->began.size(), 1u);
    ASSERT_EQ(taker->ended.size(), 1u);
    EXPECT_EQ(taker->began[0], local);
    EXPECT_EQ(taker->ended[0], local);
    EXPECT_EQ(s->actions(), (std::vector<std::string>{"select 0.1"}));  // the row is still the table's
    // A drag starting on it scrolls the table and hands it nothing.
    window_->touchDown(at);
    for (int i = 1; i <= 6; ++i) window_->touchMove({at.x, at.y - 20 * i});
    window_->touchUp({at.x, at.y - 120});
    runFor(1);
    EXPECT_GT(t.contentOffset().y, 0);
    EXPECT_EQ(taker->began.size(), 1u);
}
