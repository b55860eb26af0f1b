#pragma once
// TableView: rows in sections on a ScrollView, plain or grouped, with section header and footer
// titles, cells reused by identifier, selection, accessories (disclosure, checkmark), editing with a
// delete control and swipe-to-delete, and scrolling to a row.
//
// The table reads its data source lazily: the section and row counts and the header and footer
// titles when it (re)loads, and a cell only for a row that comes into view. reloadData() forgets
// the visible cells (they go back to the reuse pool) and the selection. The first load happens on
// first need (a query, a touch or a draw) after the data source is set.
//
// Touches: a tap on a row selects it (didSelectRow), outside editing or, when
// allowsSelectionDuringEditing, while editing. A drag scrolls. A leftward swipe on an editable row
// (outside editing) shows its "Delete" button; in editing mode the red control at the left of a row
// shows it. Tapping "Delete" commits the deletion through the data source; a tap anywhere else
// hides the button.
//
// Data source and delegate are not owned: the table holds them by weak_ptr, so one that goes
// away leaves an empty table rather than a dangling pointer.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/control.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/scroll_view.h"

namespace ui {

struct IndexPath {
    int section = 0;
    int row = 0;
    bool operator==(const IndexPath&) const = default;
    auto operator<=>(const IndexPath&) const = default;
};

enum class TableViewStyle { Plain, Grouped };
enum class TableViewCellStyle { Default, Value1, Value2, Subtitle };
enum class TableViewCellAccessoryType { None, DisclosureIndicator, DetailDisclosureButton, Checkmark };
enum class TableViewCellSelectionStyle { None, Blue, Gray, Default };
enum class TableViewCellEditingStyle { None, Delete, Insert };
enum class TableViewScrollPosition { None, Top, Middle, Bottom };

class TableView;

class TableViewCell : public View {
  public:
    static constexpr double kDefaultHeight = 44;
    TableViewCell(TableViewCellStyle style, std::string reuseIdentifier);
    const char* className() const override { return "TableViewCell"; }

    TableViewCellStyle style() const { return style_; }
    const std::string& reuseIdentifier() const { return reuseIdentifier_; }
    // The view that holds the labels and the picture (moves aside for the editing control).
    View& contentView() { return *content_; }
    Label& textLabel() { return *text_; }
    // nullptr in the default style, which has no detail.
    Label* detailTextLabel() { return detail_.get(); }
    ImageView& imageView() { return *image_; }

    TableViewCellAccessoryType accessoryType() const { return accessory_; }
    void setAccessoryType(TableViewCellAccessoryType t);
    TableViewCellAccessoryType editingAccessoryType() const { return editingAccessory_; }
    void setEditingAccessoryType(TableViewCellAccessoryType t);
    // What shows now (the editing accessory while editing).
    TableViewCellAccessoryType currentAccessoryType() const {
        return editing_ ? editingAccessory_ : accessory_;
    }
    TableViewCellSelectionStyle selectionStyle() const { return selectionStyle_; }
    void setSelectionStyle(TableViewCellSelectionStyle s) { selectionStyle_ = s; }
    // The colour of the checkmark (none: the table's tint).
    std::optional<Color> tintColor() const { return tint_; }
    void setTintColor(const Color& c);

    bool isSelected() const { return selected_; }
    void setSelected(bool selected, bool animated = false);
    bool isHighlighted() const { return highlighted_; }
    void setHighlighted(bool highlighted, bool animated = false);
    bool isEditing() const { return editing_; }
    bool showingDeleteConfirmation() const { return deleteButton_ != nullptr; }
    // The "Delete" button while it shows (nullptr otherwise).
    Button* deleteConfirmationButton() const { return deleteButton_.get(); }
    // The red control at the left in editing mode (nullptr otherwise).
    Control* editingControl() const { return editControl_.get(); }

    // Called when the table hands the cell out again; the base ends selection, highlight and editing
    // state. What the data source set (texts, picture, accessory, tag) stays: the data source sets
    // what it wants anew.
    virtual void prepareForReuse();

    // Places the content and the labels for the current size, style, accessory and editing state.
    virtual void layoutSubviews();
    // The row height that shows the whole of the texts at the cell's width: the default height,
    // and in the subtitle style taller by the lines a detail that may wrap (a detail label of more
    // than one line, or 0) takes beyond its first. A delegate's heightForRow can answer with it.
    double fittingHeight() const;
    Rect accessoryRect() const;

    void drawContent(cairo_t* cr) override;

  protected:
    void describe(platform::ValueMap& out) const override;

  private:
    friend class TableView;
    void setTable(TableView* table) { table_ = table; }
    void setEditingState(bool editing, bool canDelete);
    void setDeleteConfirmation(bool shown);
    Color effectiveTint() const;
    Rect contentFrame() const;
    Rect pictureFrame() const;
    // The width the labels have beside the picture, in the content.
    double textColumnWidth() const;
    // One line of the detail, or in the subtitle style as many as its text takes at `width` when
    // the detail label may have more.
    double subtitleDetailHeight(double width) const;

    TableViewCellStyle style_;
    std::string reuseIdentifier_;
    std::shared_ptr<View> content_;
    std::shared_ptr<Label> text_, detail_;
    std::shared_ptr<ImageView> image_;
    std::shared_ptr<Button> deleteButton_;
    std::shared_ptr<Control> editControl_;
    TableViewCellAccessoryType accessory_ = TableViewCellAccessoryType::None;
    TableViewCellAccessoryType editingAccessory_ = TableViewCellAccessoryType::None;
    TableViewCellSelectionStyle selectionStyle_ = TableViewCellSelectionStyle::Default;
    std::optional<Color> tint_;
    bool selected_ = false, highlighted_ = false, editing_ = false, canDelete_ = false;
    // Where the cell sits in its section, for the separators.
    bool firstInSection_ = false, lastInSection_ = false;
    TableView* table_ = nullptr;
};

// The view of a section header or footer: a text on a background.
class TableViewHeaderFooterView : public View {
  public:
    TableViewHeaderFooterView();
    const char* className() const override { return "TableViewHeaderFooterView"; }
    Label& textLabel() { return *text_; }
    View& backgroundView() { return *background_; }
    View& contentView() { return *content_; }
    bool isHeader() const { return header_; }

  private:
    friend class TableView;
    std::shared_ptr<View> background_, content_;
    std::shared_ptr<Label> text_;
    bool header_ = true;
};

class TableViewDataSource {
  public:
    virtual ~TableViewDataSource() = default;
    virtual int numberOfSections(TableView& table) {
        (void)table;
        return 1;
    }
    virtual int numberOfRows(TableView& table, int section) = 0;
    virtual std::shared_ptr<TableViewCell> cellForRow(TableView& table, IndexPath indexPath) = 0;
    // None: no title (a plain spacing); an empty text still makes a titled, empty header.
    virtual std::optional<std::string> titleForHeader(TableView& table, int section) {
        (void)table, (void)section;
        return std::nullopt;
    }
    virtual std::optional<std::string> titleForFooter(TableView& table, int section) {
        (void)table, (void)section;
        return std::nullopt;
    }
    // None: rows are editable when the data source commits edits (commitsEditing).
    virtual std::optional<bool> canEditRow(TableView& table, IndexPath indexPath) {
        (void)table, (void)indexPath;
        return std::nullopt;
    }
    // True when this data source implements commitEditingStyle: only then may a row be swiped to delete.
    virtual bool commitsEditing() const { return false; }
    virtual void commitEditingStyle(TableView& table, TableViewCellEditingStyle style, IndexPath indexPath) {
        (void)table, (void)style, (void)indexPath;
    }
};

class TableViewDelegate {
  public:
    virtual ~TableViewDelegate() = default;
    virtual std::optional<double> heightForRow(TableView& table, IndexPath indexPath) {
        (void)table, (void)indexPath;
        return std::nullopt;
    }
    virtual std::optional<double> heightForHeader(TableView& table, int section) {
        (void)table, (void)section;
        return std::nullopt;
    }
    virtual std::optional<double> heightForFooter(TableView& table, int section) {
        (void)table, (void)section;
        return std::nullopt;
    }
    virtual void willDisplayCell(TableView& table, TableViewCell& cell, IndexPath indexPath) {
        (void)table, (void)cell, (void)indexPath;
    }
    virtual void willDisplayHeaderView(TableView& table, View& view, int section) {
        (void)table, (void)view, (void)section;
    }
    virtual void willDisplayFooterView(TableView& table, View& view, int section) {
        (void)table, (void)view, (void)section;
    }
    virtual void didSelectRow(TableView& table, IndexPath indexPath) { (void)table, (void)indexPath; }
    virtual void didDeselectRow(TableView& table, IndexPath indexPath) { (void)table, (void)indexPath; }
    virtual std::optional<TableViewCellEditingStyle> editingStyleForRow(TableView& table,
                                                                        IndexPath indexPath) {
        (void)table, (void)indexPath;
        return std::nullopt;
    }
};

class TableView : public ScrollView {
  public:
    explicit TableView(const Rect& frame, TableViewStyle style = TableViewStyle::Plain);
    ~TableView() override;
    const char* className() const override { return "TableView"; }
    TableViewStyle style() const { return style_; }

    void setDataSource(std::weak_ptr<TableViewDataSource> dataSource);
    void setDelegate(std::weak_ptr<TableViewDelegate> delegate);
    TableViewDataSource* dataSource() const;
    TableViewDelegate* delegate() const;

    // Asks the data source again for everything; visible cells go back to the reuse pool.
    void reloadData();
    int numberOfSections();
    int numberOfRows(int section);

    // A cell of that identifier that left the view (prepared for reuse), or nullptr.
    std::shared_ptr<TableViewCell> dequeueReusableCell(const std::string& identifier);
    // The cell of a visible row; nullptr when the row is not in view (or does not exist).
    TableViewCell* cellForRow(IndexPath indexPath);
    std::vector<TableViewCell*> visibleCells();
    std::vector<IndexPath> indexPathsForVisibleRows();
    std::optional<IndexPath> indexPathForCell(const TableViewCell* cell);
    // The row under a point of the content (this view's bounds coordinates).
    std::optional<IndexPath> indexPathForRowAtPoint(Point p);
    // The header or footer view of a section while it is in view (nullptr otherwise, or without one).
    TableViewHeaderFooterView* headerView(int section);
    TableViewHeaderFooterView* footerView(int section);

    // Geometry in content coordinates.
    Rect rectForRow(IndexPath indexPath);
    Rect rectForHeader(int section);
    Rect rectForSection(int section);

    // Views above the first section and below the last: they keep their height and take the
    // table's width; the rows move when a height changes. nullptr: none.
    View* tableHeaderView() const { return tableHeader_.get(); }
    void setTableHeaderView(std::shared_ptr<View> view);
    View* tableFooterView() const { return tableFooter_.get(); }
    void setTableFooterView(std::shared_ptr<View> view);

    double rowHeight() const { return rowHeight_; }
    const Color& separatorColor() const { return separatorColor_; }
    void setSeparatorColor(const Color& c);
    // The colour of checkmarks of cells without their own tint.
    const Color& tintColor() const { return tint_; }
    void setTintColor(const Color& c);

    // ---- selection ----
    bool allowsSelection() const { return allowsSelection_; }
    void setAllowsSelection(bool a) { allowsSelection_ = a; }
    bool allowsSelectionDuringEditing() const { return allowsSelectionDuringEditing_; }
    void setAllowsSelectionDuringEditing(bool a) { allowsSelectionDuringEditing_ = a; }
    std::optional<IndexPath> indexPathForSelectedRow() const { return selected_; }
    // Selects from code (no delegate call), scrolling as asked.
    void selectRow(IndexPath indexPath, bool animated, TableViewScrollPosition position);
    void deselectRow(IndexPath indexPath, bool animated);

    // ---- scrolling ----
    // None scrolls the least that shows the whole row (nothing when it already shows); Top, Middle
    // and Bottom put the row there as far as the content allows.
    void scrollToRow(IndexPath indexPath, TableViewScrollPosition position, bool animated);

    // ---- editing ----
    bool isEditing() const { return editing_; }
    void setEditing(bool editing, bool animated = false);
    // The row whose "Delete" button shows, if any.
    std::optional<IndexPath> deleteConfirmationRow() const { return confirming_; }

    View* hitTest(Point p) override;
    void touchesBegan(Point p) override;
    void touchesMoved(Point p) override;
    void touchesEnded(Point p) override;
    void touchesCancelled() override;
    void drawContent(cairo_t* cr) override;

    // Lays out what is in view now (loading on first need).
    void layoutIfNeeded();

  protected:
    void offsetChanged() override;
    void tapped(Point p) override;
    void describe(platform::ValueMap& out) const override;

  private:
    friend class TableViewCell;
    struct Section {
        int rows = 0;
        std::optional<std::string> header, footer;
        double headerHeight = 0, footerHeight = 0;
        double top = 0;               // where the header starts
        std::vector<double> rowTops;  // where each row starts
        std::vector<double> rowHeights;
        double bottom = 0;  // below the footer
    };
    void load();
    void layoutVisible();
    double titleHeight(const std::string& text, bool header) const;
    bool validRow(IndexPath ip) const;
    bool rowEditable(IndexPath ip);
    void enqueue(const std::shared_ptr<TableViewCell>& cell);
    void placeCell(TableViewCell& cell, IndexPath ip);
    void showDeleteConfirmation(std::optional<IndexPath> ip);
    void commitDelete(IndexPath ip);
    std::shared_ptr<TableViewHeaderFooterView> makeTitleView(const std::string& text, bool header);
    void selectByTouch(IndexPath ip);

    TableViewStyle style_;
    std::weak_ptr<TableViewDataSource> dataSource_;
    std::weak_ptr<TableViewDelegate> delegate_;

    std::vector<Section> sections_;
    bool needsReload_ = true;
    bool loading_ = false;
    Size laidOutSize_;
    std::map<IndexPath, std::shared_ptr<TableViewCell>> visible_;
    std::map<std::string, std::vector<std::shared_ptr<TableViewCell>>> reusePool_;
    std::map<int, std::shared_ptr<TableViewHeaderFooterView>> headers_, footers_;

    std::shared_ptr<View> tableHeader_, tableFooter_;
    // The heights of the table's header and footer views the rows were placed for.
    double laidOutHeaderHeight_ = 0, laidOutFooterHeight_ = 0;
    double tableHeaderHeight() const { return tableHeader_ ? std::max(0.0, tableHeader_->frame().height()) : 0; }
    double tableFooterHeight() const { return tableFooter_ ? std::max(0.0, tableFooter_->frame().height()) : 0; }

    double rowHeight_ = TableViewCell::kDefaultHeight;
    Color separatorColor_ = Color::rgb255(200, 199, 204);
    Color tint_ = Color::rgb255(0, 122, 255);
    bool allowsSelection_ = true, allowsSelectionDuringEditing_ = false;
    bool editing_ = false;
    std::optional<IndexPath> selected_, confirming_, touchedRow_;
    Point touchStart_;
    bool swiping_ = false, touchHidConfirmation_ = false;
};

}  // namespace ui
