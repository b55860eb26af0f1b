/*
 * Shows a scrolling list of sections and rows, building cells only for rows in view, and turns
 * touches into selection, swipes and deletion. load() asks the data source for counts and titles
 * and the delegate for heights, and stores where each section and row lies; layoutVisible() then
 * recycles, creates and places cells and titles from those positions. Drawing, hit testing and
 * lookups by row or point pass through layoutIfNeeded() first, so a pending reload or a changed
 * size is dealt with before positions are read. Both passes set loading_ while they call out, so a
 * callback that queries the table cannot start a nested pass.
 */
#include "platform/ui/table_view.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/device.h"

namespace ui {

namespace {

constexpr double kMargin = 15;         // left margin of texts and separators
constexpr double kEditingShift = 38;   // room for the delete control in editing mode
constexpr double kDeleteWidth = 82;    // the "Delete" button
constexpr double kSwipeDistance = 20;  // leftward points that make a swipe
constexpr Color kDisclosureColor = Color::rgb255(199, 199, 204);
constexpr Color kHighlightColor = Color::rgb255(217, 217, 217);
constexpr Color kDeleteColor = Color::rgb255(255, 59, 48);
constexpr Color kTitleColor = Color::rgb255(109, 109, 114);

// A zero width means "no accessory": accessoryRect() and contentFrame() test it to draw nothing
// and to keep no room at the right.
Size accessorySize(TableViewCellAccessoryType t) {
    switch (t) {
        case TableViewCellAccessoryType::DisclosureIndicator:
            return {8, 13};
        case TableViewCellAccessoryType::Checkmark:
            return {14, 11};
        case TableViewCellAccessoryType::DetailDisclosureButton:
            return {22, 22};
        case TableViewCellAccessoryType::None:
            break;
    }
    return {0, 0};
}

const char* accessoryName(TableViewCellAccessoryType t) {
    switch (t) {
        case TableViewCellAccessoryType::DisclosureIndicator:
            return "disclosure";
        case TableViewCellAccessoryType::Checkmark:
            return "checkmark";
        case TableViewCellAccessoryType::DetailDisclosureButton:
            return "detailDisclosure";
        case TableViewCellAccessoryType::None:
            break;
    }
    return "none";
}

const char* styleName(TableViewCellStyle s) {
    switch (s) {
        case TableViewCellStyle::Value1:
            return "value1";
        case TableViewCellStyle::Value2:
            return "value2";
        case TableViewCellStyle::Subtitle:
            return "subtitle";
        case TableViewCellStyle::Default:
            break;
    }
    return "default";
}

// One device pixel in points: 0.5 at scale 2. The inner maximum keeps a scale of zero from
// dividing by zero and the line from growing past one point.
double hairline() {
    return 1.0 / std::max(1.0, currentDevice().scale);
}

// The red round control with a white bar at the left of an editable row in editing mode.
class DeleteControl : public Control {
  public:
    explicit DeleteControl(const Rect& frame) : Control(frame) {}
    const char* className() const override { return "TableViewCellEditControl"; }
    // The disc has a radius of 11 and the bar is 12 by 2, both centred in the bounds. Each fill
    // uses up its path, so the second colour covers the bar alone.
    void drawContent(cairo_t* cr) override {
        Rect b = bounds();
        double r = 11;
        cairo_arc(cr, b.midX(), b.midY(), r, 0, 2 * M_PI);
        cairo_set_source_rgba(cr, kDeleteColor.r, kDeleteColor.g, kDeleteColor.b, 1);
        cairo_fill(cr);
        cairo_rectangle(cr, b.midX() - 6, b.midY() - 1, 12, 2);
        cairo_set_source_rgba(cr, 1, 1, 1, 1);
        cairo_fill(cr);
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// TableViewCell

TableViewCell::TableViewCell(TableViewCellStyle style, std::string reuseIdentifier)
    : View(Rect(0, 0, 320, kDefaultHeight)), style_(style), reuseIdentifier_(std::move(reuseIdentifier)) {
    setBackgroundColor(Color::white());
    setClipsToBounds(true);
    content_ = View::make<View>(bounds());
    content_->setName("cell.content");
    content_->setUserInteractionEnabled(false);
    image_ = View::make<ImageView>();
    image_->setContentMode(ContentMode::ScaleAspectFit);
    text_ = View::make<Label>();
    // Value2 shows its title as a small label in a narrow column, hence the smaller font. Its blue
    // is fixed here; setTintColor() does not change it.
    text_->setFont(Font::systemFont(style == TableViewCellStyle::Value2 ? 12 : 17));
    if (style == TableViewCellStyle::Value2) text_->setTextColor(Color::rgb255(0, 122, 255));
    content_->addSubview(image_);
    content_->addSubview(text_);
    // detail_ stays null for the Default style, so code reading it must check it or sit in a
    // branch for another style.
    if (style != TableViewCellStyle::Default) {
        detail_ = View::make<Label>();
        switch (style) {
            case TableViewCellStyle::Value1:
                detail_->setFont(Font::systemFont(17));
                detail_->setTextColor(Color::rgb255(142, 142, 147));
                detail_->setTextAlignment(TextAlignment::Right);
                break;
            case TableViewCellStyle::Subtitle:
                detail_->setFont(Font::systemFont(12));
                break;
            default:
                // Of the styles that get here only Value2 is left for this branch, as Default
                // never enters the block.
                detail_->setFont(Font::systemFont(15));
                break;
        }
        content_->addSubview(detail_);
    }
    addSubview(content_);
}

// Asking for a redraw is enough to move the texts too: drawContent() runs layoutSubviews(), which
// takes the room for the new accessory into account.
void TableViewCell::setAccessoryType(TableViewCellAccessoryType t) {
    accessory_ = t;
    setNeedsDisplay();
}

void TableViewCell::setEditingAccessoryType(TableViewCellAccessoryType t) {
    editingAccessory_ = t;
    setNeedsDisplay();
}

void TableViewCell::setTintColor(const Color& c) {
    tint_ = c;
    setNeedsDisplay();
}

// The second argument, the animation, is ignored: the new state appears at the next draw. An
// unchanged state asks for no redraw.
void TableViewCell::setSelected(bool selected, bool) {
    if (selected_ == selected) return;
    selected_ = selected;
    setNeedsDisplay();
}

void TableViewCell::setHighlighted(bool highlighted, bool) {
    if (highlighted_ == highlighted) return;
    highlighted_ = highlighted;
    setNeedsDisplay();
}

// Called by dequeueReusableCell(). It clears selection, highlight, editing and the delete button,
// but leaves texts, picture and accessory as the last row had them, so the data source has to set
// those for each row.
void TableViewCell::prepareForReuse() {
    selected_ = highlighted_ = false;
    setDeleteConfirmation(false);
    setEditingState(false, false);
}

// The cell's own tint wins, then the table's, and a cell outside a table falls back to blue.
Color TableViewCell::effectiveTint() const {
    if (tint_) return *tint_;
    if (table_) return table_->tintColor();
    return Color::rgb255(0, 122, 255);
}

// The delete control exists exactly while the row is both editing and deletable; repeated calls
// with the same values keep the one already there. A row that is editing but not deletable gets no
// control, and contentFrame() does not shift it.
void TableViewCell::setEditingState(bool editing, bool canDelete) {
    editing_ = editing;
    canDelete_ = canDelete;
    if (editing && canDelete && !editControl_) {
        editControl_ = View::make<DeleteControl>(Rect(0, 0, kEditingShift, bounds().height()));
        editControl_->setName("cell.editingControl");
        // The cell owns the control and the control owns this handler, so a strong pointer would
        // form a cycle and keep the cell alive. The row is looked up at the time of the tap
        // because a reused cell may stand for another row by then.
        std::weak_ptr<View> weak = weak_from_this();
        editControl_->addTarget(TouchUpInside, [weak](Control&) {
            auto self = std::static_pointer_cast<TableViewCell>(weak.lock());
            if (!self || !self->table_) return;
            if (auto ip = self->table_->indexPathForCell(self.get()))
                self->table_->showDeleteConfirmation(*ip);
        });
        addSubview(editControl_);
    } else if (!(editing && canDelete) && editControl_) {
        editControl_->removeFromSuperview();
        editControl_.reset();
    }
    // Any call with editing off also takes the "Delete" button away, so placeCell() has to show a
    // confirmation after this call, not before.
    if (!editing) setDeleteConfirmation(false);
    layoutSubviews();
    setNeedsDisplay();
}

// Whether deleteButton_ exists is the state itself; there is no separate flag. The comparison
// makes a repeated call do nothing.
void TableViewCell::setDeleteConfirmation(bool shown) {
    if (shown == (deleteButton_ != nullptr)) return;
    if (shown) {
        deleteButton_ =
            View::make<Button>(Rect(bounds().width() - kDeleteWidth, 0, kDeleteWidth, bounds().height()));
        deleteButton_->setName("cell.delete");
        deleteButton_->setBackgroundColor(kDeleteColor);
        deleteButton_->setTitle("Delete");
        deleteButton_->setTitleColor(Color::white());
        deleteButton_->setTitleFont(Font::systemFont(17));
        // The handler holds the cell weakly for the same reason as the editing control's. Once
        // locked, self keeps the cell alive through commitDelete(), even if the data source
        // reloads the table meanwhile.
        std::weak_ptr<View> weak = weak_from_this();
        deleteButton_->addTarget(TouchUpInside, [weak](Control&) {
            auto self = std::static_pointer_cast<TableViewCell>(weak.lock());
            if (!self || !self->table_) return;
            if (auto ip = self->table_->indexPathForCell(self.get())) self->table_->commitDelete(*ip);
        });
        addSubview(deleteButton_);
    } else {
        deleteButton_->removeFromSuperview();
        deleteButton_.reset();
    }
    layoutSubviews();
    setNeedsDisplay();
}

// Empty when there is no accessory or while the "Delete" button takes its place; drawContent()
// then skips it. For a disclosure mark in a 320 by 44 row, x is 320 - 15 - 8 = 297 and y is (44 -
// 13) / 2 = 15.5.
Rect TableViewCell::accessoryRect() const {
    Size s = accessorySize(currentAccessoryType());
    if (s.width == 0 || deleteButton_) return {};
    return {bounds().width() - kMargin - s.width, (bounds().height() - s.height) / 2, s.width, s.height};
}

// In a 320 point row a disclosure mark takes 8 + 15 + 10 = 33 at the right, leaving 287. With the
// delete control at the left as well, the content starts at 38 and is 249 wide. A row too narrow
// for both gets width 0, not a negative one.
Rect TableViewCell::contentFrame() const {
    const double w = bounds().width(), h = bounds().height();
    const double left = (editing_ && canDelete_) ? kEditingShift : 0;
    Size acc = accessorySize(currentAccessoryType());
    // The "Delete" button takes the right end of the row: the content keeps its start and ends
    // before the button (a long title is shortened), so no text lies under the button.
    double right = deleteButton_ ? kDeleteWidth : (acc.width > 0 ? acc.width + kMargin + 10 : 0);
    return Rect(left, 0, std::max(0.0, w - left - right), h);
}

// In the coordinates of the content view. Without a picture the result is an empty rectangle at
// the margin.
Rect TableViewCell::pictureFrame() const {
    auto img = image_->image();
    if (!img) return Rect(kMargin, 0, 0, 0);
    // A picture taller than the row is scaled down to it, keeping its proportions.
    const double h = bounds().height();
    // Pictures are only ever shrunk, to one point less than the row. A 60 by 86 picture in a 44
    // point row gets the limit 43, so it becomes 30 by 43 and sits 0.5 from the top.
    Size s = img->size();
    double limit = h - 1;
    if (s.height > limit && s.height > 0) s = {s.width * limit / s.height, limit};
    return Rect(kMargin, (h - s.height) / 2, s.width, s.height);
}

// layoutSubviews() and fittingHeight() both take the width from here, so the height measured
// matches the text laid out. With content 287 wide and a picture 30 wide, the texts start at 15 +
// 30 + 15 = 60 and get 287 - 60 - 15 = 212.
double TableViewCell::textColumnWidth() const {
    const double x = image_->image() ? pictureFrame().maxX() + kMargin : kMargin;
    return std::max(0.0, contentFrame().width() - x - kMargin);
}

// An absent or empty detail takes no height. A single line counts as 1.2 times the font size
// without measuring, so a 12 point detail gives 14.4.
double TableViewCell::subtitleDetailHeight(double width) const {
    if (!detail_ || detail_->text().empty()) return 0;
    const double line = detail_->font().size() * 1.2;
    if (detail_->numberOfLines() == 1) return line;
    double height = 0;
    if (detail_->numberOfLines() == 0) {
        // Measured sizes are kept: a row drawn again does not lay its text out again.
        height = measureText(detail_->text(), detail_->font(), {std::max(1.0, width), 0}, true).height;
    } else {
        TextStyle style;
        style.font = detail_->font();
        style.numberOfLines = detail_->numberOfLines();
        height = textBlockHeight(detail_->text(), style, std::max(1.0, width));
    }
    // The height is rounded up so the last line is not cut, and never falls below one line.
    return std::max(line, std::ceil(height));
}

// The default height already has room for one detail line, so only the excess is added: a 12 point
// detail measured at 44 adds 44 - 14.4 = 29.6. The answer depends on the cell's present width, so
// set the frame's width before asking.
double TableViewCell::fittingHeight() const {
    if (style_ != TableViewCellStyle::Subtitle || !detail_ || detail_->text().empty()) return kDefaultHeight;
    return kDefaultHeight + subtitleDetailHeight(textColumnWidth()) - detail_->font().size() * 1.2;
}

// Works everything out from the present state, so it can run any number of times; drawContent()
// calls it on each draw. Picture and texts are placed inside content_, while the delete control
// and button are placed in the cell itself.
void TableViewCell::layoutSubviews() {
    const double w = bounds().width(), h = bounds().height();
    content_->setFrame(contentFrame());
    if (editControl_) editControl_->setFrame(Rect(0, 0, kEditingShift, h));
    if (deleteButton_) deleteButton_->setFrame(Rect(w - kDeleteWidth, 0, kDeleteWidth, h));

    const Rect picture = pictureFrame();
    image_->setFrame(picture);
    image_->setHidden(!image_->image());
    const double x = image_->image() ? picture.maxX() + kMargin : kMargin;
    const double avail = textColumnWidth();
    switch (style_) {
        case TableViewCellStyle::Default:
            text_->setFrame(Rect(x, 0, avail, h));
            break;
        case TableViewCellStyle::Value1: {
            // Here dw and tw are the widths of detail and title, with a 10 point gap between. With
            // 290 available, a title needing 81 and a detail needing 101, tw starts at 179 and is
            // cut to 81 below, while dw stays 101.
            double dw = detail_->text().empty()
                            ? 0
                            : std::min(avail, textWidth(detail_->text(), detail_->font()) + 1);
            double tw = detail_->text().empty() ? avail : std::max(0.0, avail - dw - 10);
            // The title keeps what it needs first; the detail gets the rest.
            double need = textWidth(text_->text(), text_->font()) + 1;
            // A detail too long for the row never pushes the title out: the title keeps what it
            // needs up to half the row, and the detail is cut to what is left beside it.
            if (!detail_->text().empty() && tw < std::min(need, avail / 2)) {
                // With 290 available, a detail 400 wide first takes it all and leaves tw at 0. A
                // title needing 201 is then given half, 145, and the detail keeps 290 - 145 - 10 =
                // 135.
                tw = std::min(need, avail / 2);
                dw = std::max(0.0, avail - tw - 10);
            }
            // Runs last, on the widths settled above. It trims the title to its text, and the
            // minimum stops the detail from growing beyond what it needs.
            if (need < tw) tw = need, dw = std::min(dw, std::max(0.0, avail - tw - 10));
            text_->setFrame(Rect(x, 0, tw, h));
            detail_->setFrame(Rect(x + avail - dw, 0, dw, h));
            break;
        }
        case TableViewCellStyle::Value2: {
            // The title fills a 67 point column against its right edge, and the detail starts 6
            // points after it, at 73.
            text_->setTextAlignment(TextAlignment::Right);
            text_->setFrame(Rect(x, 0, 67, h));
            detail_->setFrame(Rect(x + 73, 0, std::max(0.0, avail - 73), h));
            break;
        }
        case TableViewCellStyle::Subtitle: {
            // Title and detail are centred as one block: in a 44 point row, heights 20.4 and 14.4
            // leave 9.2, so the title starts at 4.6. An empty detail has height 0, which centres
            // the title alone. In a row that is too short, top turns negative and the block is cut
            // equally at both ends.
            double th = text_->font().size() * 1.2, dh = subtitleDetailHeight(avail);
            double top = (h - th - dh) / 2;
            text_->setFrame(Rect(x, top, avail, th));
            detail_->setFrame(Rect(x, top + th, avail, dh));
            break;
        }
    }
}

// Layout runs again here because the accessory setters only ask for a redraw, and texts or picture
// can be changed through their own views without the cell being told.
void TableViewCell::drawContent(cairo_t* cr) {
    layoutSubviews();
    const Rect b = bounds();
    if ((highlighted_ || selected_) && selectionStyle_ != TableViewCellSelectionStyle::None) {
        cairo_rectangle(cr, b.x(), b.y(), b.width(), b.height());
        cairo_set_source_rgba(cr, kHighlightColor.r, kHighlightColor.g, kHighlightColor.b, 1);
        cairo_fill(cr);
    }
    Rect a = accessoryRect();
    if (!a.isEmpty()) {
        // Saving and restoring keeps the line width, caps and joins from reaching whatever is
        // drawn later in the same context.
        cairo_save(cr);
        cairo_set_line_width(cr, 2);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        // The tint applies to the checkmark and the detail button; the disclosure mark replaces it
        // with its own grey.
        Color c = effectiveTint();
        switch (currentAccessoryType()) {
            case TableViewCellAccessoryType::DisclosureIndicator:
                c = kDisclosureColor;
                cairo_move_to(cr, a.x() + 1, a.y() + 1);
                cairo_line_to(cr, a.maxX() - 1, a.midY());
                cairo_line_to(cr, a.x() + 1, a.maxY() - 1);
                break;
            case TableViewCellAccessoryType::Checkmark:
                cairo_move_to(cr, a.x() + 1, a.y() + 6);
                cairo_line_to(cr, a.x() + 5, a.maxY() - 1);
                cairo_line_to(cr, a.maxX() - 1, a.y() + 1);
                break;
            case TableViewCellAccessoryType::DetailDisclosureButton:
                // The radius is one less than half the box so that the 2 point stroke stays
                // inside: 22 wide gives radius 10 and an outer edge at 11. The move that follows
                // starts a new sub-path, so no line joins the circle to the stem.
                cairo_arc(cr, a.midX(), a.midY(), a.width() / 2 - 1, 0, 2 * M_PI);
                cairo_move_to(cr, a.midX(), a.midY() - 1);
                cairo_line_to(cr, a.midX(), a.midY() + 5);
                break;
            case TableViewCellAccessoryType::None:
                break;
        }
        cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
        cairo_stroke(cr);
        cairo_restore(cr);
    }
    // Separators: a full line above the first row of a section and below the last, an inset line
    // between rows.
    Color sep = table_ ? table_->separatorColor() : Color::rgb255(200, 199, 204);
    // A clear separator colour turns the lines off altogether.
    if (!sep.isClear()) {
        double lw = hairline();
        cairo_set_source_rgba(cr, sep.r, sep.g, sep.b, sep.a);
        // Only grouped tables draw the upper line. Both rectangles go into one path and are
        // painted by the single fill below.
        if (firstInSection_ && table_ && table_->style() == TableViewStyle::Grouped)
            cairo_rectangle(cr, b.x(), b.y(), b.width(), lw);
        double inset = lastInSection_ ? 0 : kMargin;
        cairo_rectangle(cr, b.x() + inset, b.maxY() - lw, b.width() - inset, lw);
        cairo_fill(cr);
    }
}

// Reports the accessory now in force, not simply the one set for normal mode, and takes the
// confirmation from the button's existence.
void TableViewCell::describe(platform::ValueMap& out) const {
    View::describe(out);
    out["reuseIdentifier"] = reuseIdentifier_;
    out["style"] = std::string(styleName(style_));
    out["accessory"] = std::string(accessoryName(currentAccessoryType()));
    out["selected"] = selected_;
    out["editing"] = editing_;
    out["deleteConfirmation"] = deleteButton_ != nullptr;
}

// ---------------------------------------------------------------------------------------------
// TableViewHeaderFooterView

TableViewHeaderFooterView::TableViewHeaderFooterView() {
    background_ = View::make<View>();
    background_->setName("headerFooter.background");
    content_ = View::make<View>();
    text_ = View::make<Label>();
    text_->setTextColor(kTitleColor);
    // Zero lines lets a long title wrap, which is what titleHeight() measures for.
    text_->setNumberOfLines(0);
    content_->addSubview(text_);
    // The background is added before the content, so it lies behind the title.
    addSubview(background_);
    addSubview(content_);
    setUserInteractionEnabled(false);
}

// ---------------------------------------------------------------------------------------------
// TableView

TableView::TableView(const Rect& frame, TableViewStyle style) : ScrollView(frame), style_(style) {
    setBackgroundColor(style == TableViewStyle::Grouped ? Color::rgb255(239, 239, 244) : Color::white());
}

TableView::~TableView() {
    // Cells hold a plain pointer to the table and may outlive it if someone else still owns them.
    // Clearing it lets their handlers and their drawing see that the table is gone. Cells waiting
    // in the pool need this as much as the visible ones.
    for (auto& [ip, cell] : visible_) cell->setTable(nullptr);
    for (auto& [id, cells] : reusePool_)
        for (auto& cell : cells) cell->setTable(nullptr);
}

// Nothing is asked of the new source here. The reload is only marked, and happens at the next
// layoutIfNeeded(), at the latest when the table draws.
void TableView::setDataSource(std::weak_ptr<TableViewDataSource> dataSource) {
    dataSource_ = std::move(dataSource);
    needsReload_ = true;
    setNeedsDisplay();
}

void TableView::setDelegate(std::weak_ptr<TableViewDelegate> delegate) {
    delegate_ = std::move(delegate);
}

// The lock taken here ends on return, so the plain pointer is good only while someone else owns
// the source. Code that calls out at length, such as load() and layoutVisible(), holds its own
// lock for that time. The same goes for delegate().
TableViewDataSource* TableView::dataSource() const {
    return dataSource_.lock().get();
}

TableViewDelegate* TableView::delegate() const {
    return delegate_.lock().get();
}

void TableView::setSeparatorColor(const Color& c) {
    separatorColor_ = c;
    setNeedsDisplay();
}

void TableView::setTintColor(const Color& c) {
    tint_ = c;
    setNeedsDisplay();
}

void TableView::setTableHeaderView(std::shared_ptr<View> view) {
    if (view == tableHeader_) return;
    if (tableHeader_) tableHeader_->removeFromSuperview();
    tableHeader_ = std::move(view);
    if (tableHeader_) {
        tableHeader_->setFrame(Rect(0, 0, bounds().width(), tableHeaderHeight()));
        addSubview(tableHeader_);
    }
    // No real size equals -1 by -1, so the next layoutIfNeeded() runs load(). needsReload_ is left
    // alone, which keeps the section counts and the selection.
    laidOutSize_ = Size{-1, -1};  // the rows move
    setNeedsDisplay();
}

void TableView::setTableFooterView(std::shared_ptr<View> view) {
    if (view == tableFooter_) return;
    if (tableFooter_) tableFooter_->removeFromSuperview();
    tableFooter_ = std::move(view);
    if (tableFooter_) {
        // The footer keeps its old y for now; load() moves it below the last section once the row
        // heights are known.
        Rect f = tableFooter_->frame();
        tableFooter_->setFrame(Rect(0, f.y(), bounds().width(), tableFooterHeight()));
        addSubview(tableFooter_);
    }
    laidOutSize_ = Size{-1, -1};
    setNeedsDisplay();
}

// Loads at once rather than at the next draw. Called from a callback of layoutVisible(), load()
// returns immediately and the mark stays set for the next layout.
void TableView::reloadData() {
    needsReload_ = true;
    load();
}

void TableView::layoutIfNeeded() {
    // During a pass this returns at once, so queries made from a callback see the positions worked
    // out so far.
    if (loading_) return;
    // Only the size is compared, not the origin, so scrolling alone causes no reload. The height
    // checks catch a header or footer view that was resized after it was set.
    if (needsReload_ || bounds().size != laidOutSize_ || tableHeaderHeight() != laidOutHeaderHeight_ ||
        tableFooterHeight() != laidOutFooterHeight_)
        load();
}

// The font sizes must match those in makeTitleView(), or titles would be cut or leave gaps. The
// width leaves a margin on both sides, 290 of 320, and is at least 1.
double TableView::titleHeight(const std::string& text, bool header) const {
    if (text.empty()) return 0;
    Font font = Font::systemFont(header ? 14 : 13);
    return std::ceil(
        measureText(text, font, {std::max(1.0, bounds().width() - 2 * kMargin), 0}, true).height);
}

// A cell without an identifier could never be asked for again, so it is let go and loses its table
// pointer; others wait in the pool under theirs. The caller must take the cell out of visible_
// itself.
void TableView::enqueue(const std::shared_ptr<TableViewCell>& cell) {
    cell->removeFromSuperview();
    cell->setHighlighted(false);
    if (!cell->reuseIdentifier().empty())
        reusePool_[cell->reuseIdentifier()].push_back(cell);
    else
        cell->setTable(nullptr);
}

// Works in a fixed order: old cells go to the pool, counts and titles are read again if a reload
// is due, each height is asked for and stacked, and last the content size is set and the visible
// rows are built. After a mere change of size the counts, titles and selection are kept.
void TableView::load() {
    if (loading_) return;
    loading_ = true;
    // Keep the table and its data source alive through the calls.
    auto keep = weak_from_this().lock();
    auto dsKeep = dataSource_.lock();
    auto dgKeep = delegate_.lock();
    TableViewDataSource* ds = dataSource();
    TableViewDelegate* dg = delegate();

    // Pooling the cells first lets layoutVisible() reuse them at the end of this same pass.
    for (auto& [ip, cell] : visible_) enqueue(cell);
    visible_.clear();
    for (auto& [s, v] : headers_) v->removeFromSuperview();
    for (auto& [s, v] : footers_) v->removeFromSuperview();
    headers_.clear();
    footers_.clear();
    // After a reload an old index path may mean another row, so selection and confirmation are
    // dropped. After a change of size they still hold, and placeCell() applies them again.
    if (needsReload_) {
        selected_.reset();
        confirming_.reset();
    }

    const bool grouped = style_ == TableViewStyle::Grouped;
    if (needsReload_) {
        sections_.clear();
        // Without a data source there are no sections, and a negative count is taken as zero.
        int n = ds ? std::max(0, ds->numberOfSections(*this)) : 0;
        for (int s = 0; s < n; ++s) {
            Section sec;
            sec.rows = std::max(0, ds->numberOfRows(*this, s));
            sec.header = ds->titleForHeader(*this, s);
            sec.footer = ds->titleForFooter(*this, s);
            sections_.push_back(std::move(sec));
        }
    }
    const double width = bounds().width();
    laidOutHeaderHeight_ = tableHeaderHeight();
    laidOutFooterHeight_ = tableFooterHeight();
    if (tableHeader_) tableHeader_->setFrame(Rect(0, 0, width, laidOutHeaderHeight_));
    double y = laidOutHeaderHeight_;
    for (int s = 0; s < static_cast<int>(sections_.size()); ++s) {
        Section& sec = sections_[s];
        sec.top = y;
        // The delegate's height wins, then one made from the title, then a default. In a grouped
        // table a title 17 high gives 17 + 7 + 30 = 54 for the first section and 40 for later
        // ones. The 7 is the gap below the text that layoutVisible() uses.
        std::optional<double> hh = dg ? dg->heightForHeader(*this, s) : std::nullopt;
        if (hh)
            sec.headerHeight = std::max(0.0, *hh);
        else if (sec.header)
            sec.headerHeight = titleHeight(*sec.header, true) + 7 + (grouped ? (s == 0 ? 30 : 16) : 0);
        else
            sec.headerHeight = grouped ? (s == 0 ? 35 : 18) : 0;
        y += sec.headerHeight;
        sec.rowTops.assign(sec.rows, 0);
        sec.rowHeights.assign(sec.rows, rowHeight_);
        // Heights are asked for every row, visible or not, since each row starts where the one
        // before ends: after a 54 point header at the top, rows 44 high begin at 54, 98 and 142.
        for (int r = 0; r < sec.rows; ++r) {
            std::optional<double> rh = dg ? dg->heightForRow(*this, {s, r}) : std::nullopt;
            sec.rowTops[r] = y;
            sec.rowHeights[r] = rh ? std::max(0.0, *rh) : rowHeight_;
            y += sec.rowHeights[r];
        }
        // A grouped footer with a title 16 high becomes 34: layoutVisible() puts 8 above the text,
        // which leaves 10 below. In a plain table the extra is 6, 3 on each side.
        std::optional<double> fh = dg ? dg->heightForFooter(*this, s) : std::nullopt;
        if (fh)
            sec.footerHeight = std::max(0.0, *fh);
        else if (sec.footer)
            sec.footerHeight = titleHeight(*sec.footer, false) + (grouped ? 18 : 6);
        else
            sec.footerHeight = grouped ? 18 : 0;
        y += sec.footerHeight;
        sec.bottom = y;
    }
    if (tableFooter_) {
        tableFooter_->setFrame(Rect(0, y, width, laidOutFooterHeight_));
        y += laidOutFooterHeight_;
    }
    // The marks are cleared before size and offset are set, so an offsetChanged() caused by the
    // lines below lays out rows instead of loading all over again.
    needsReload_ = false;
    laidOutSize_ = bounds().size;
    loading_ = false;
    setContentSize({bounds().width(), y});
    // Content that shrank below the offset: come back to the end.
    Point o = contentOffset(), hi = maximumOffset();
    if (o.y > hi.y && !isDragging()) setContentOffset({o.x, hi.y});
    // Needed even when the offset did not move, as the visible cells were all pooled above. If
    // they were already rebuilt, a second run keeps them.
    layoutVisible();
    setNeedsDisplay();
}

// Checks against the counts stored by load(), not the data source, so a true result means
// sections_ and its row arrays can be indexed.
bool TableView::validRow(IndexPath ip) const {
    return ip.section >= 0 && ip.section < static_cast<int>(sections_.size()) && ip.row >= 0 &&
           ip.row < sections_[ip.section].rows;
}

// "Editable" here means deletable. The source's answer for the row counts first, and without one
// its commitsEditing() decides. The delegate may then name a style: anything but Delete makes the
// row not editable, and no answer means Delete.
bool TableView::rowEditable(IndexPath ip) {
    TableViewDataSource* ds = dataSource();
    if (!ds || !validRow(ip)) return false;
    bool editable = ds->canEditRow(*this, ip).value_or(ds->commitsEditing());
    if (!editable) return false;
    TableViewDelegate* dg = delegate();
    auto style = dg ? dg->editingStyleForRow(*this, ip) : std::nullopt;
    return style.value_or(TableViewCellEditingStyle::Delete) == TableViewCellEditingStyle::Delete;
}

// The index path must be valid and its heights loaded, as nothing is checked here. The first and
// last marks choose the separators, and a section of one row has both set.
void TableView::placeCell(TableViewCell& cell, IndexPath ip) {
    const Section& sec = sections_[ip.section];
    cell.setTable(this);
    cell.setFrame(Rect(0, sec.rowTops[ip.row], bounds().width(), sec.rowHeights[ip.row]));
    cell.firstInSection_ = ip.row == 0;
    cell.lastInSection_ = ip.row == sec.rows - 1;
    // This has to come before the confirmation: outside editing mode it removes the "Delete"
    // button, which a swiped row needs back when it scrolls into view again.
    cell.setEditingState(editing_, editing_ && rowEditable(ip));
    cell.setSelected(selected_ == ip);
    if (confirming_ == ip) cell.setDeleteConfirmation(true);
    cell.layoutSubviews();
}

std::shared_ptr<TableViewHeaderFooterView> TableView::makeTitleView(const std::string& text, bool header) {
    auto v = View::make<TableViewHeaderFooterView>();
    v->header_ = header;
    v->setName(header ? "table.header" : "table.footer");
    v->textLabel().setText(text);
    v->textLabel().setFont(Font::systemFont(header ? 14 : 13));
    return v;
}

// Brings cells and titles in line with the present offset, using the positions from load() without
// changing them. Rows that stay in view keep their cells.
void TableView::layoutVisible() {
    if (loading_) return;
    auto keep = weak_from_this().lock();
    auto dsKeep = dataSource_.lock();
    auto dgKeep = delegate_.lock();
    TableViewDataSource* ds = dataSource();
    TableViewDelegate* dg = delegate();
    loading_ = true;
    const double top = contentOffset().y, bottom = top + bounds().height();
    const double w = bounds().width();
    // Touching an edge does not count as visible, nor does a height of zero. With the view
    // covering 100 to 580, a row from 56 to 100 is out and one from 99 to 143 is in.
    auto inView = [&](double y0, double y1) { return y1 > top && y0 < bottom && y1 > y0; };

    // Rows that left the view go back to the pool first, so the rows coming in can reuse them.
    for (auto it = visible_.begin(); it != visible_.end();) {
        const IndexPath ip = it->first;
        // validRow() must be tested first, because the positions are indexed right after it.
        bool keepRow = validRow(ip) && inView(sections_[ip.section].rowTops[ip.row],
                                              sections_[ip.section].rowTops[ip.row] +
                                                  sections_[ip.section].rowHeights[ip.row]);
        if (keepRow) {
            ++it;
        } else {
            enqueue(it->second);
            it = visible_.erase(it);
        }
    }
    std::vector<std::pair<int, bool>> newTitles;  // section, header
    for (int s = 0; s < static_cast<int>(sections_.size()); ++s) {
        const Section& sec = sections_[s];
        // A section entirely out of view only has its titles removed; its rows were already pooled
        // by the loop above.
        if (sec.bottom <= top || sec.top >= bottom) {
            if (auto h = headers_.find(s); h != headers_.end())
                h->second->removeFromSuperview(), headers_.erase(h);
            if (auto f = footers_.find(s); f != footers_.end())
                f->second->removeFromSuperview(), footers_.erase(f);
            continue;
        }
        // One body serves both titles, header first. The footer's top is counted back from the
        // section's bottom.
        for (int header = 1; header >= 0; --header) {
            const auto& title = header ? sec.header : sec.footer;
            double y0 = header ? sec.top : sec.bottom - sec.footerHeight;
            double hgt = header ? sec.headerHeight : sec.footerHeight;
            auto& map = header ? headers_ : footers_;
            // A height given by the delegate without a title leaves an empty space but makes no
            // view.
            bool show = title.has_value() && inView(y0, y0 + hgt);
            auto found = map.find(s);
            if (!show) {
                if (found != map.end()) found->second->removeFromSuperview(), map.erase(found);
                continue;
            }
            if (found == map.end()) {
                auto v = makeTitleView(*title, header);
                found = map.emplace(s, v).first;
                addSubview(v);
                newTitles.emplace_back(s, header);
            }
            auto& v = *found->second;
            v.setFrame(Rect(0, y0, w, hgt));
            v.backgroundView().setFrame(Rect(0, 0, w, hgt));
            v.contentView().setFrame(Rect(0, 0, w, hgt));
            double th = titleHeight(*title, header);
            // The header's text sits 7 points above the bottom, so a 17 point title in a 54 point
            // header starts at 30. The footer's text hangs from the top instead.
            double ly = header ? hgt - 7 - th : (style_ == TableViewStyle::Grouped ? 8 : 3);
            v.textLabel().setFrame(Rect(kMargin, ly, std::max(0.0, w - 2 * kMargin), th));
        }
        for (int r = 0; r < sec.rows; ++r) {
            double y0 = sec.rowTops[r], y1 = y0 + sec.rowHeights[r];
            // Rows are stacked in order, so those above are skipped and the first one below the
            // view ends the loop.
            if (y1 <= top) continue;
            if (y0 >= bottom) break;
            IndexPath ip{s, r};
            if (visible_.count(ip) || !inView(y0, y1)) continue;
            // The data source is asked only for rows that have no cell yet. If it gives none, a
            // blank cell fills the place; its empty identifier keeps it out of the pool later.
            std::shared_ptr<TableViewCell> cell = ds ? ds->cellForRow(*this, ip) : nullptr;
            if (!cell) cell = View::make<TableViewCell>(TableViewCellStyle::Default, "");
            // A cell handed out twice for two rows: the later row wins it.
            for (auto it = visible_.begin(); it != visible_.end(); ++it)
                if (it->second == cell) {
                    visible_.erase(it);
                    break;
                }
            // Recorded before the delegate is told, so that cellForRow() and indexPathForCell()
            // already find the cell from within its callback.
            visible_[ip] = cell;
            placeCell(*cell, ip);
            // Being first among the subviews keeps cells behind the section titles and the table's
            // header and footer views.
            insertSubview(cell, 0);
            // Told after placeCell(), so that changes the delegate makes to the cell are not
            // overwritten.
            if (dg) dg->willDisplayCell(*this, *cell, ip);
        }
    }
    // The delegate hears of new titles only once all visible rows and titles are in place. The
    // copied pointer keeps each view alive through the call.
    for (auto [s, header] : newTitles) {
        auto& map = header ? headers_ : footers_;
        auto found = map.find(s);
        if (found == map.end() || !dg) continue;
        auto v = found->second;
        if (header)
            dg->willDisplayHeaderView(*this, *v, s);
        else
            dg->willDisplayFooterView(*this, *v, s);
    }
    loading_ = false;
    setNeedsDisplay();
}

// Makes the same test as layoutIfNeeded(), but when nothing else changed the rows still have to
// follow the offset. Moves made while a pass runs are ignored, as that pass does the layout
// itself.
void TableView::offsetChanged() {
    if (loading_) return;
    if (needsReload_ || bounds().size != laidOutSize_ || tableHeaderHeight() != laidOutHeaderHeight_ ||
        tableFooterHeight() != laidOutFooterHeight_)
        load();
    else
        layoutVisible();
}

int TableView::numberOfSections() {
    layoutIfNeeded();
    return static_cast<int>(sections_.size());
}

int TableView::numberOfRows(int section) {
    layoutIfNeeded();
    if (section < 0 || section >= static_cast<int>(sections_.size())) return 0;
    return sections_[section].rows;
}

// Returns null when none is waiting, and the data source then makes a new cell. The cell leaves
// the pool here, so it comes back only if it is shown for a row and later scrolls out.
std::shared_ptr<TableViewCell> TableView::dequeueReusableCell(const std::string& identifier) {
    auto found = reusePool_.find(identifier);
    if (found == reusePool_.end() || found->second.empty()) return nullptr;
    auto cell = found->second.back();
    found->second.pop_back();
    cell->prepareForReuse();
    return cell;
}

// Null for a row that is out of view as well as for one that does not exist. The table keeps
// ownership of the cell.
TableViewCell* TableView::cellForRow(IndexPath ip) {
    layoutIfNeeded();
    auto found = visible_.find(ip);
    return found == visible_.end() ? nullptr : found->second.get();
}

std::vector<TableViewCell*> TableView::visibleCells() {
    layoutIfNeeded();
    std::vector<TableViewCell*> out;
    for (auto& [ip, cell] : visible_) out.push_back(cell.get());
    return out;
}

std::vector<IndexPath> TableView::indexPathsForVisibleRows() {
    layoutIfNeeded();
    std::vector<IndexPath> out;
    for (auto& [ip, cell] : visible_) out.push_back(ip);
    return out;
}

// Searches only the visible cells and starts no layout. A pooled cell yields nothing, which is how
// the delete handlers avoid acting on a row that has gone.
std::optional<IndexPath> TableView::indexPathForCell(const TableViewCell* cell) {
    for (auto& [ip, c] : visible_)
        if (c.get() == cell) return ip;
    return std::nullopt;
}

// Takes content coordinates and looks only at y. A point on a shared edge belongs to the lower
// row, and one in a section header or footer belongs to no row.
std::optional<IndexPath> TableView::indexPathForRowAtPoint(Point p) {
    layoutIfNeeded();
    for (int s = 0; s < static_cast<int>(sections_.size()); ++s) {
        const Section& sec = sections_[s];
        if (p.y < sec.top || p.y >= sec.bottom) continue;
        for (int r = 0; r < sec.rows; ++r)
            if (p.y >= sec.rowTops[r] && p.y < sec.rowTops[r] + sec.rowHeights[r]) return IndexPath{s, r};
    }
    return std::nullopt;
}

TableViewHeaderFooterView* TableView::headerView(int section) {
    layoutIfNeeded();
    auto found = headers_.find(section);
    return found == headers_.end() ? nullptr : found->second.get();
}

TableViewHeaderFooterView* TableView::footerView(int section) {
    layoutIfNeeded();
    auto found = footers_.find(section);
    return found == footers_.end() ? nullptr : found->second.get();
}

// Comes from the stored positions, so it answers for rows out of view too. An invalid index gives
// an empty rectangle.
Rect TableView::rectForRow(IndexPath ip) {
    layoutIfNeeded();
    if (!validRow(ip)) return {};
    const Section& sec = sections_[ip.section];
    return {0, sec.rowTops[ip.row], bounds().width(), sec.rowHeights[ip.row]};
}

Rect TableView::rectForHeader(int section) {
    layoutIfNeeded();
    if (section < 0 || section >= static_cast<int>(sections_.size())) return {};
    const Section& sec = sections_[section];
    return {0, sec.top, bounds().width(), sec.headerHeight};
}

Rect TableView::rectForSection(int section) {
    layoutIfNeeded();
    if (section < 0 || section >= static_cast<int>(sections_.size())) return {};
    const Section& sec = sections_[section];
    return {0, sec.top, bounds().width(), sec.bottom - sec.top};
}

// Selection by the program: unlike selectByTouch(), it does not tell the delegate and does not ask
// whether selection is allowed. For a row out of view only selected_ changes, and placeCell()
// marks the cell when it appears.
void TableView::selectRow(IndexPath ip, bool animated, TableViewScrollPosition position) {
    layoutIfNeeded();
    if (!validRow(ip)) return;
    if (selected_ && *selected_ != ip)
        if (auto* old = cellForRow(*selected_)) old->setSelected(false);
    selected_ = ip;
    if (auto* cell = cellForRow(ip)) cell->setSelected(true, animated);
    if (position != TableViewScrollPosition::None) scrollToRow(ip, position, animated);
}

// Does nothing unless this very row is the selected one.
void TableView::deselectRow(IndexPath ip, bool animated) {
    if (selected_ != ip) return;
    selected_.reset();
    if (auto* cell = cellForRow(ip)) cell->setSelected(false, animated);
}

// Example: a row from 440 to 484 in a view 480 high with a top inset of 64. Top gives 440 - 64 =
// 376, Middle gives 462 - 208 - 64 = 190, which centres the row in the part below the inset, and
// Bottom gives 484 - 480 = 4.
void TableView::scrollToRow(IndexPath ip, TableViewScrollPosition position, bool animated) {
    layoutIfNeeded();
    if (!validRow(ip)) return;
    Rect r = rectForRow(ip);
    if (position == TableViewScrollPosition::None) {
        scrollRectToVisible(r, animated);
        return;
    }
    const EdgeInsets& in = contentInset();
    const double h = bounds().height();
    double y = contentOffset().y;
    switch (position) {
        case TableViewScrollPosition::Top:
            y = r.minY() - in.top;
            break;
        case TableViewScrollPosition::Middle:
            y = r.midY() - (h - in.top - in.bottom) / 2 - in.top;
            break;
        case TableViewScrollPosition::Bottom:
            y = r.maxY() - h + in.bottom;
            break;
        case TableViewScrollPosition::None:
            break;
    }
    // Rows near an end cannot always reach the position asked for, so the offset stops at the
    // ends. If that is where the table already stands, no slide starts and no end of one is told.
    y = std::clamp(y, minimumOffset().y, maximumOffset().y);
    if (y != contentOffset().y) setContentOffset({contentOffset().x, y}, animated);
}

// The second argument, the animation, is ignored. Only visible cells are changed here; rows coming
// in later get the mode from placeCell().
void TableView::setEditing(bool editing, bool) {
    layoutIfNeeded();
    if (editing_ == editing) return;
    editing_ = editing;
    confirming_.reset();
    for (auto& [ip, cell] : visible_) {
        cell->setDeleteConfirmation(false);
        cell->setEditingState(editing, editing && rowEditable(ip));
    }
    setNeedsDisplay();
}

// At most one row is confirming: the former one is closed first, and passing no row just closes
// it. A row out of view is remembered in confirming_, and its button appears when it is placed.
void TableView::showDeleteConfirmation(std::optional<IndexPath> ip) {
    if (confirming_)
        if (auto* cell = cellForRow(*confirming_)) cell->setDeleteConfirmation(false);
    confirming_ = ip;
    if (ip)
        if (auto* cell = cellForRow(*ip)) cell->setDeleteConfirmation(true);
}

// The button goes away first, then the data source is told. The table does not remove the row
// itself: it stays until the data is loaded again.
void TableView::commitDelete(IndexPath ip) {
    auto keep = weak_from_this().lock();
    auto dsKeep = dataSource_.lock();
    showDeleteConfirmation(std::nullopt);
    if (TableViewDataSource* ds = dataSource(); ds && validRow(ip))
        ds->commitEditingStyle(*this, TableViewCellEditingStyle::Delete, ip);
}

View* TableView::hitTest(Point p) {
    layoutIfNeeded();
    // The walk goes up from the view that was hit, so a label inside a button still counts as the
    // button's. For the rest the table answers itself, and its own touch methods then handle
    // scrolling, swiping and selection.
    View* hit = ScrollView::hitTest(p);
    if (!hit || hit == this) return hit;
    // Controls in cells (the delete button, switches, text fields) take their own touches; anything
    // else in the table is the table's.
    for (View* v = hit; v && v != this; v = v->superview())
        if (dynamic_cast<Control*>(v)) return hit;
    return this;
}

void TableView::touchesBegan(Point p) {
    layoutIfNeeded();
    ScrollView::touchesBegan(p);
    // The point moves with the content, so the offset is taken off to get a place fixed in the
    // view: y 500 at offset 300 becomes 200. Otherwise scrolling under a resting finger would look
    // like movement.
    touchStart_ = {p.x - contentOffset().x, p.y - contentOffset().y};
    swiping_ = false;
    touchHidConfirmation_ = false;
    touchedRow_ = indexPathForRowAtPoint(p);
    if (confirming_) {
        // A touch anywhere but on the "Delete" button puts it away, and does nothing else.
        touchHidConfirmation_ = true;
        showDeleteConfirmation(std::nullopt);
        return;
    }
    bool selectable = allowsSelection_ && (!editing_ || allowsSelectionDuringEditing_);
    if (touchedRow_ && selectable)
        if (auto* cell = cellForRow(*touchedRow_)) cell->setHighlighted(true);
}

void TableView::touchesMoved(Point p) {
    // Once a swipe is recognised, the rest of the touch is ignored, so the table does not scroll
    // under the "Delete" button.
    if (swiping_) return;
    Point here{p.x - contentOffset().x, p.y - contentOffset().y};
    double dx = here.x - touchStart_.x, dy = here.y - touchStart_.y;
    TableViewDataSource* ds = dataSource();
    // A swipe counts only before the touch has become a drag. It must go more than 20 points left
    // and over twice as far sideways as up or down: 30 left with 10 down is one, 30 left with 20
    // down is not.
    if (!moved_ && !editing_ && !touchHidConfirmation_ && touchedRow_ && ds && ds->commitsEditing() &&
        dx < -kSwipeDistance && std::fabs(dx) > 2 * std::fabs(dy) && rowEditable(*touchedRow_)) {
        swiping_ = true;
        if (auto* cell = cellForRow(*touchedRow_)) cell->setHighlighted(false);
        showDeleteConfirmation(*touchedRow_);
        return;
    }
    ScrollView::touchesMoved(p);
    // A touch that has turned into a drag will select nothing, so its row loses the highlight.
    if (moved_ && touchedRow_)
        if (auto* cell = cellForRow(*touchedRow_)) cell->setHighlighted(false);
}

void TableView::touchesEnded(Point p) {
    // The base class is not told of the end of a swipe, so no tap follows and the "Delete" button
    // stays.
    if (swiping_) {
        swiping_ = false;
        touchedRow_.reset();
        return;
    }
    // The base class comes first because it reports a tap through tapped(), which still needs
    // touchedRow_.
    ScrollView::touchesEnded(p);
    if (touchedRow_)
        if (auto* cell = cellForRow(*touchedRow_)) cell->setHighlighted(false);
    touchedRow_.reset();
}

void TableView::touchesCancelled() {
    swiping_ = false;
    if (touchedRow_)
        if (auto* cell = cellForRow(*touchedRow_)) cell->setHighlighted(false);
    touchedRow_.reset();
    ScrollView::touchesCancelled();
}

void TableView::tapped(Point p) {
    // This touch already put a confirmation away, so it must not select a row as well.
    if (touchHidConfirmation_) return;
    if (touchedRow_) {
        // The base class's hit test is used because the table's own would answer with the table
        // for anything but controls. The first view on the way up that takes taps gets a complete
        // touch in its own coordinates, and is kept alive in case its handler removes it.
        for (View* v = ScrollView::hitTest(p); v && v != this; v = v->superview()) {
            if (!v->takesTapsInTables()) continue;
            auto keep = v->shared_from_this();
            Point q = v->convertPointFrom(p, this);
            v->touchesBegan(q);
            v->touchesEnded(q);
            break;
        }
    }
    auto ip = indexPathForRowAtPoint(p);
    // The tap may have changed the rows, so the row is looked up again and must still be the one
    // where the touch began.
    if (!ip || ip != touchedRow_) return;
    selectByTouch(*ip);
}

// Unlike selectRow(), this respects the selection settings and tells the delegate. Touching the
// row already selected deselects nothing but reports the selection again.
void TableView::selectByTouch(IndexPath ip) {
    if (!allowsSelection_ || (editing_ && !allowsSelectionDuringEditing_)) return;
    auto keep = weak_from_this().lock();
    auto dgKeep = delegate_.lock();
    TableViewDelegate* dg = delegate();
    if (selected_ && *selected_ != ip) {
        // Copied first, because deselectRow() empties selected_ before the delegate is told which
        // row it was.
        IndexPath old = *selected_;
        deselectRow(old, false);
        if (dg) dg->didDeselectRow(*this, old);
    }
    selected_ = ip;
    if (auto* cell = cellForRow(ip)) cell->setSelected(true);
    // Comes last, when the table's own state is complete, so the delegate may reload or change the
    // selection from here.
    if (dg) dg->didSelectRow(*this, ip);
}

void TableView::drawContent(cairo_t* cr) {
    // This is where reloads and layout changes that were only marked get carried out, so the
    // setters need do no more than ask for a redraw.
    layoutIfNeeded();
    ScrollView::drawContent(cr);
}

// Being const it starts no layout: the row counts are those of the last load, even if a reload is
// pending.
void TableView::describe(platform::ValueMap& out) const {
    ScrollView::describe(out);
    out["style"] = std::string(style_ == TableViewStyle::Grouped ? "grouped" : "plain");
    platform::ValueArray rows;
    for (const auto& s : sections_) rows.push_back(static_cast<std::int64_t>(s.rows));
    out["rowsInSections"] = rows;
    out["editing"] = editing_;
}

}  // namespace ui
