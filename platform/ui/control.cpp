/*
 * Turns touches into highlight, value changes and action calls, and draws the stock controls with
 * cairo. The touch methods of the base class keep the highlight and tracking flags, call the
 * tracking hooks that the concrete controls override, and then send events to the registered
 * targets. Pictures, titles and colours are kept in maps by state, and one shared lookup picks the
 * entry to show. Plain setters redraw without sending ValueChanged; changes made by touch, and the
 * stepper's steps, send it after the new value is stored.
 */
#include "platform/ui/control.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/label.h"

namespace ui {

namespace {

// Lays down the rounded path and sets the colour, but paints nothing: the caller follows with
// cairo_fill or cairo_stroke, so one helper serves both solid shapes and outlines.
void fillRounded(cairo_t* cr, const Rect& r, double radius, const Color& c) {
    double x = r.x(), y = r.y(), w = r.width(), h = r.height();
    // A radius above half a side would make the corner arcs overlap. At half the height, as the
    // switch asks for, the ends become half circles.
    radius = std::min({radius, w / 2, h / 2});
    // Without a new sub-path, cairo would join the current point to the first arc with a stray
    // line.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - radius, y + radius, radius, -M_PI / 2, 0);
    cairo_arc(cr, x + w - radius, y + h - radius, radius, 0, M_PI / 2);
    cairo_arc(cr, x + radius, y + h - radius, radius, M_PI / 2, M_PI);
    cairo_arc(cr, x + radius, y + radius, radius, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
}

// Draws the picture stretched into rect, darkened when `darken` (the platform's highlighted look).
void drawPicture(cairo_t* cr, const Image& image, const Rect& rect, bool darken) {
    image.draw(cr, rect);
    if (!darken || rect.isEmpty()) return;
    cairo_save(cr);
    cairo_translate(cr, rect.x(), rect.y());
    // Scales so that one unit is one image pixel, which lines the mask up with the picture just
    // drawn, however it was stretched. Returning early on an empty rect keeps this scale from
    // being zero, which cairo treats as an error.
    cairo_scale(cr, rect.width() / image.pixelWidth(), rect.height() / image.pixelHeight());
    cairo_set_source_rgba(cr, 0, 0, 0, 0.35);
    // Black is painted through the picture's own alpha, so transparent parts stay untouched. Where
    // the picture is opaque, 0.35 black leaves 65% of each component: 1.0 becomes 0.65.
    cairo_mask_surface(cr, image.keptPixels(), image.keptX(), image.keptY());
    cairo_restore(cr);
}

// Finds the entry for a state: the exact one, then the selected one if the state combines selected
// with something else, then the normal one. Highlighted and selected together fall back to
// selected; highlighted and disabled together go straight to normal. The answer points into the
// map, so it holds only while that entry stays. An entry that stores a null image still counts as
// found, which is why callers holding images test both the pointer and what it points to.
template <class M>
auto lookupState(const M& map, unsigned state) -> const typename M::mapped_type* {
    auto exact = map.find(state);
    if (exact != map.end()) return &exact->second;
    if ((state & StateSelected) && state != StateSelected) {
        auto sel = map.find(StateSelected);
        if (sel != map.end()) return &sel->second;
    }
    auto normal = map.find(StateNormal);
    if (normal != map.end()) return &normal->second;
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- Control

Control::Control() { interaction_ = true; }
Control::Control(const Rect& frame) : View(frame) { interaction_ = true; }

// Disabling drops the highlight through the field and not through setHighlighted, so stateChanged
// runs once, when both flags have their new values.
void Control::setEnabled(bool enabled) {
    if (enabled_ == enabled) return;
    enabled_ = enabled;
    if (!enabled) highlighted_ = false;
    stateChanged();
}

void Control::setSelected(bool selected) {
    if (selected_ == selected) return;
    selected_ = selected;
    stateChanged();
}

void Control::setHighlighted(bool highlighted) {
    if (highlighted_ == highlighted) return;
    highlighted_ = highlighted;
    stateChanged();
}

// Combines the flags into the key used for the state maps, so several bits can be set at once,
// such as selected and disabled.
unsigned Control::state() const {
    unsigned s = StateNormal;
    if (highlighted_) s |= StateHighlighted;
    if (!enabled_) s |= StateDisabled;
    if (selected_) s |= StateSelected;
    return s;
}

void Control::setTintColor(const Color& c) {
    tint_ = c;
    setNeedsDisplay();
}

// The token comes from a counter and not from the position in the list, so it stays valid when
// other targets are removed. The action is held by shared pointer so that the copies made while
// sending share it.
Control::Token Control::addTarget(unsigned events, Action action) {
    Token t = nextToken_++;
    targets_.push_back({t, events, std::make_shared<Action>(std::move(action))});
    return t;
}

// A token that is not in the list removes nothing.
void Control::removeTarget(Token token) {
    targets_.erase(std::remove_if(targets_.begin(), targets_.end(), [&](const Target& t) { return t.token == token; }),
                   targets_.end());
}

void Control::removeAllTargets() { targets_.clear(); }

// Counts the targets that listen for at least one of the given events; a target registered for
// several of them counts once.
std::size_t Control::targetCount(unsigned events) const {
    return static_cast<std::size_t>(
        std::count_if(targets_.begin(), targets_.end(), [&](const Target& t) { return (t.events & events) != 0; }));
}

// Runs the matching actions in the order they were added. As the list is copied first, a target
// removed by an earlier action still runs in this round, and one added by an action waits for the
// next event. Targets with an empty function are passed over.
void Control::sendActions(unsigned events) {
    // Copies: an action may remove targets, or release the control's owner.
    auto self = weak_from_this().lock();
    // The copied entries share ownership of their functions, so an action that removes its own
    // target does not destroy itself while it runs.
    auto targets = targets_;
    for (const auto& t : targets)
        if ((t.events & events) && *t.action) (*t.action)(*this);
}

// Answering null before View's search takes the subviews of a disabled control out of reach as
// well.
View* Control::hitTest(Point p) {
    if (!enabled_) return nullptr;
    return View::hitTest(p);
}

bool Control::beginTracking(Point) { return true; }
bool Control::continueTracking(Point) { return true; }
void Control::endTracking(Point, bool) {}
void Control::cancelTracking() {}

// Highlights first, then lets the subclass begin tracking, then reports TouchDown. A control that
// changes its value in beginTracking, such as the stepper, therefore sends ValueChanged before
// TouchDown.
void Control::touchesBegan(Point p) {
    if (!enabled_) return;
    // Holds a reference for the rest of the method when a shared pointer owns the control: a hook
    // or an action may release the last other one, and fields are still used after those calls.
    auto self = weak_from_this().lock();
    touchInside_ = true;
    setHighlighted(true);
    tracking_ = beginTracking(p);
    sendActions(TouchDown);
}

// Enter and exit are sent only when the touch crosses the edge, ahead of the plain drag event that
// each move sends. Once continueTracking answers false the hook is not called again for this
// touch, but the drag events go on.
void Control::touchesMoved(Point p) {
    if (!enabled_) return;
    auto self = weak_from_this().lock();
    bool inside = pointInside(p);
    if (inside != touchInside_) {
        touchInside_ = inside;
        setHighlighted(inside);
        sendActions(inside ? TouchDragEnter : TouchDragExit);
    }
    if (tracking_) tracking_ = continueTracking(p);
    sendActions(inside ? TouchDragInside : TouchDragOutside);
}

// The highlight and the tracking fields are put back to rest before the hook and the actions run,
// so code called from here sees a control that is no longer touched. endTracking comes before the
// touch-up event: a switch has already flipped and sent ValueChanged when TouchUpInside arrives.
void Control::touchesEnded(Point p) {
    if (!enabled_) return;
    auto self = weak_from_this().lock();
    bool inside = pointInside(p);
    setHighlighted(false);
    // Kept aside because the flag is cleared before it decides whether endTracking is due.
    bool wasTracking = tracking_;
    tracking_ = false;
    touchInside_ = false;
    if (wasTracking) endTracking(p, inside);
    sendActions(inside ? TouchUpInside : TouchUpOutside);
}

// Unlike the other touch methods this one does not test enabled_, so a control disabled in the
// middle of a touch can still be brought back to rest.
void Control::touchesCancelled() {
    auto self = weak_from_this().lock();
    setHighlighted(false);
    if (tracking_) cancelTracking();
    tracking_ = false;
    touchInside_ = false;
    sendActions(TouchCancel);
}

// Only "enabled" is written whatever its value; a missing "selected" or "highlighted" means false.
void Control::describe(platform::ValueMap& out) const {
    out["enabled"] = enabled_;
    if (selected_) out["selected"] = true;
    if (highlighted_) out["highlighted"] = true;
}

// ---------------------------------------------------------------- Button

Button::Button() = default;
Button::Button(const Rect& frame) : Control(frame) {}

// Null erases the entry instead of storing it, so the state falls back to the selected or normal
// picture again.
void Button::setImage(std::shared_ptr<Image> image, unsigned state) {
    if (image) images_[state] = std::move(image);
    else images_.erase(state);
    setNeedsDisplay();
}

void Button::setBackgroundImage(std::shared_ptr<Image> image, unsigned state) {
    if (image) backgrounds_[state] = std::move(image);
    else backgrounds_.erase(state);
    setNeedsDisplay();
}

// An empty title is stored like any other and hides the fallback: setting "" for a state shows no
// text there even when the normal state has a title.
void Button::setTitle(const std::string& title, unsigned state) {
    titles_[state] = title;
    setNeedsDisplay();
}

void Button::setTitleColor(const Color& color, unsigned state) {
    titleColors_[state] = color;
    setNeedsDisplay();
}

// Answers only what was set for exactly this state, without fallback; drawContent relies on that
// to learn whether a state has a picture of its own.
std::shared_ptr<Image> Button::imageForState(unsigned state) const {
    auto it = images_.find(state);
    return it == images_.end() ? nullptr : it->second;
}
std::shared_ptr<Image> Button::backgroundImageForState(unsigned state) const {
    auto it = backgrounds_.find(state);
    return it == backgrounds_.end() ? nullptr : it->second;
}
std::optional<std::string> Button::titleForState(unsigned state) const {
    auto it = titles_.find(state);
    if (it == titles_.end()) return std::nullopt;
    return it->second;
}

std::shared_ptr<Image> Button::currentImage() const {
    auto p = lookupState(images_, state());
    return p ? *p : nullptr;
}
std::shared_ptr<Image> Button::currentBackgroundImage() const {
    auto p = lookupState(backgrounds_, state());
    return p ? *p : nullptr;
}
std::string Button::currentTitle() const {
    auto p = lookupState(titles_, state());
    return p ? *p : std::string();
}
// White stands in when neither the state nor its fallbacks have a colour.
Color Button::currentTitleColor() const {
    auto p = lookupState(titleColors_, state());
    return p ? *p : Color::white();
}

void Button::setTitleFont(const Font& font) {
    titleFont_ = font;
    setNeedsDisplay();
}

void Button::setTitleAdjustsFontSizeToFitWidth(bool shrink, double minimumScaleFactor) {
    shrinkTitle_ = shrink;
    minTitleScale_ = minimumScaleFactor;
    setNeedsDisplay();
}

void Button::setContentHorizontalAlignment(ContentHorizontalAlignment a) {
    hAlign_ = a;
    setNeedsDisplay();
}
void Button::setContentVerticalAlignment(ContentVerticalAlignment a) {
    vAlign_ = a;
    setNeedsDisplay();
}
void Button::setContentEdgeInsets(const EdgeInsets& e) {
    contentInsets_ = e;
    setNeedsDisplay();
}
void Button::setTitleEdgeInsets(const EdgeInsets& e) {
    titleInsets_ = e;
    setNeedsDisplay();
}
void Button::setImageEdgeInsets(const EdgeInsets& e) {
    imageInsets_ = e;
    setNeedsDisplay();
}

// Places picture and title side by side as one group, picture first, then aligns the group within
// the content insets. With content 100 wide from 0, a picture of 20 and a title of 50, the centred
// group starts at 50 - 35 = 15 and the title at 35. A title of 120 is held to the 80 left beside
// the picture, and the group then starts at 0.
void Button::layoutGroup(Rect& imageOut, Rect& titleOut) const {
    Rect content = bounds().inset(contentInsets_);
    auto image = currentImage();
    std::string title = currentTitle();
    Size is = image ? image->size() : Size{};
    Size ts{};
    if (!title.empty()) {
        ts = measureText(title, titleFont_, {0, 0}, false);
        // Goes no lower than 0 when the picture alone is wider than the content; the title then
        // gets no width.
        double room = std::max(0.0, content.width() - is.width);
        if (ts.width > room) ts.width = room;  // the title is cut (or shrunk) to the room left
    }
    double groupW = is.width + ts.width;
    double x0;
    switch (hAlign_) {
        case ContentHorizontalAlignment::Left:
            x0 = content.minX();
            break;
        case ContentHorizontalAlignment::Right:
            x0 = content.maxX() - groupW;
            break;
        case ContentHorizontalAlignment::Fill:
        case ContentHorizontalAlignment::Center:
        default:
            x0 = content.midX() - groupW / 2;
            break;
    }
    // Picture and title are placed vertically each by its own height, so they can share a top, a
    // bottom or a middle line.
    auto place = [&](double h) {
        switch (vAlign_) {
            case ContentVerticalAlignment::Top:
                return content.minY();
            case ContentVerticalAlignment::Bottom:
                return content.maxY() - h;
            default:
                return content.midY() - h / 2;
        }
    };
    Rect ir(x0, place(is.height), is.width, is.height);
    Rect tr(x0 + is.width, place(ts.height), ts.width, ts.height);
    // Filling widens only the picture's rectangle to the whole content; the title keeps the place
    // it has in a centred group.
    if (hAlign_ == ContentHorizontalAlignment::Fill && image) ir = Rect(content.minX(), ir.y(), content.width(), is.height);
    // The picture and title insets come last, so each moves or shrinks its own rectangle and
    // leaves the other where it was.
    imageOut = ir.inset(imageInsets_);
    titleOut = tr.inset(titleInsets_);
}

Rect Button::imageRect() const {
    Rect i, t;
    layoutGroup(i, t);
    return i;
}

Rect Button::titleRect() const {
    Rect i, t;
    layoutGroup(i, t);
    return t;
}

// The room is the content width less the picture and the title's side insets: 100 wide with a
// picture of 20 and insets of 5 and 5 leaves 70. Without shrinking, the font keeps its own size
// even if the text is wider than that.
double Button::titleFontSize() const {
    if (!shrinkTitle_) return titleFont_.size();
    Rect content = bounds().inset(contentInsets_);
    auto image = currentImage();
    double room = content.width() - (image ? image->size().width : 0) - titleInsets_.left - titleInsets_.right;
    return fittingFontSize(currentTitle(), titleFont_, room, minTitleScale_);
}

// Paints from back to front: background, picture, title, and last the touch glow.
void Button::drawContent(cairo_t* cr) {
    bool highlighted = isHighlighted();
    if (auto bg = currentBackgroundImage()) {
        // Darkening is for a highlighted button that shows a borrowed picture. With only a normal
        // background, the highlighted state falls back to it and it is darkened; with a background
        // set for the exact state, that one is drawn as it is.
        bool darken = highlighted && adjustImage_ && !backgroundImageForState(state());
        drawPicture(cr, *bg, bounds(), darken);
    }
    Rect ir, tr;
    layoutGroup(ir, tr);
    if (auto image = currentImage()) {
        bool darken = highlighted && adjustImage_ && !imageForState(state());
        // The picture keeps its size and is centred in its (inset) rectangle.
        Size s = image->size();
        Rect at(ir.midX() - s.width / 2, ir.midY() - s.height / 2, s.width, s.height);
        drawPicture(cr, *image, at, darken);
    }
    std::string title = currentTitle();
    Color color = currentTitleColor();
    if (!title.empty() && !color.isClear()) {
        TextStyle style;
        style.font = titleFont_.withSize(titleFontSize());
        style.color = color;
        style.alignment = TextAlignment::Center;
        // The text keeps its natural width, centred in the title rectangle.
        double w = textWidth(title, style.font);
        // The rectangle is made as wide as the text itself, so a title wider than its room runs
        // over equally on both sides.
        drawText(cr, title, style, Rect(tr.midX() - w / 2, tr.y(), w, tr.height()));
    }
    if (showsTouch_ && highlighted) {
        // The glow is a circle that just fits the shorter side of the bounds, whatever the
        // picture's shape.
        cairo_arc(cr, bounds().midX(), bounds().midY(), std::min(bounds().width(), bounds().height()) / 2, 0, 2 * M_PI);
        cairo_set_source_rgba(cr, 1, 1, 1, 0.35);
        cairo_fill(cr);
    }
}

// With pictureTouchesOnly_, a point inside the bounds counts only where the picture or the
// background is more than a tenth opaque. The title is not asked, so text over a transparent part
// takes no touches.
bool Button::pointInside(Point p) const {
    if (!Control::pointInside(p)) return false;
    if (!pictureTouchesOnly_) return true;
    auto pictureAlphaAt = [&](const Image& image, const Rect& at) {
        if (at.width() <= 0 || at.height() <= 0) return 0.0;
        // Maps the point to a pixel of the stretched picture: with a picture 40 pixels wide shown
        // at x 10 and 20 points wide, x 15 gives 5 / 20 * 40 = 10. Rounding down, not toward zero,
        // keeps points just left of the picture from landing on pixel 0.
        int px = static_cast<int>(std::floor((p.x - at.x()) / at.width() * image.pixelWidth()));
        int py = static_cast<int>(std::floor((p.y - at.y()) / at.height() * image.pixelHeight()));
        return image.pixel(px, py).a;
    };
    const double kOpaque = 0.1;
    if (auto image = currentImage()) {
        Rect ir, tr;
        // The same centred placement as in drawContent; the two must agree, or touches would be
        // tested against a picture drawn somewhere else.
        layoutGroup(ir, tr);
        Size s = image->size();
        if (pictureAlphaAt(
                *image, Rect(ir.midX() - s.width / 2, ir.midY() - s.height / 2, s.width, s.height)) > kOpaque)
            return true;
    }
    if (auto bg = currentBackgroundImage())
        if (pictureAlphaAt(*bg, bounds()) > kOpaque) return true;
    return false;
}

// Joins the bounds with what may spill out of them: a picture keeps its natural size and a title
// its natural width, and either can be larger than the button.
Rect Button::drawingExtent() const {
    Rect ext = bounds();
    Rect ir, tr;
    layoutGroup(ir, tr);
    if (!currentTitle().empty()) {
        // Measured at the full font size even when the title shrinks to fit, so the extent may be
        // larger than the drawn text. The margin is 2 points on each side, making a 50 wide title
        // 54.
        double w = textWidth(currentTitle(), titleFont_);
        ext = ext.unionWith(Rect(tr.midX() - w / 2 - 2, tr.y() - 2, w + 4, tr.height() + 4));
    }
    if (auto image = currentImage()) {
        Size s = image->size();
        ext = ext.unionWith(Rect(ir.midX() - s.width / 2, ir.midY() - s.height / 2, s.width, s.height));
    }
    return ext;
}

void Button::describe(platform::ValueMap& out) const {
    Control::describe(out);
    std::string title = currentTitle();
    if (!title.empty()) out["text"] = title;
    if (auto image = currentImage()) out["image"] = image->name();
    if (auto bg = currentBackgroundImage()) out["backgroundImage"] = bg->name();
}

// ---------------------------------------------------------------- Stepper

Stepper::Stepper() : Control(Rect(0, 0, 94, 29)) {}
Stepper::Stepper(const Rect& frame) : Control(frame) {}

// Clamps first, so asking for a value beyond an end that is already reached changes nothing and
// redraws nothing.
void Stepper::setValue(double v) {
    v = std::clamp(v, min_, max_);
    if (v == value_) return;
    value_ = v;
    setNeedsDisplay();
}

// A minimum above the maximum takes the maximum along, because std::clamp needs its limits in
// order. With a range of 0 to 100, a minimum of 150 makes both limits and the value 150.
// setMaximumValue does the same in the other direction.
void Stepper::setMinimumValue(double v) {
    min_ = v;
    if (max_ < min_) max_ = min_;
    value_ = std::clamp(value_, min_, max_);
    setNeedsDisplay();
}

void Stepper::setMaximumValue(double v) {
    max_ = v;
    if (min_ > max_) min_ = max_;
    value_ = std::clamp(value_, min_, max_);
    setNeedsDisplay();
}

// A step of zero or less is ignored and the old one stays, so increment goes up and decrement goes
// down.
void Stepper::setStepValue(double v) {
    if (v > 0) step_ = v;
}

// Moves the value by delta and answers whether it changed; ValueChanged is sent only then. Past an
// end it stops there or, with wraps_, goes to the other end: in a range of 0 to 10, a step of 2
// from 9 gives 10, or 0 when wrapping.
bool Stepper::stepBy(double delta) {
    double next = value_ + delta;
    // A small tolerance keeps fractional steps from missing the ends by rounding.
    double eps = step_ * 1e-9;
    if (next > max_ + eps) next = wraps_ ? min_ : max_;
    else if (next < min_ - eps) next = wraps_ ? max_ : min_;
    // Takes off what the tolerance let through. Three steps of 0.1 from 0 add up to slightly more
    // than 0.3; with a maximum of 0.3 that counts as reaching the end, not as passing it, and is
    // cut to 0.3.
    next = std::clamp(next, min_, max_);
    if (next == value_) return false;
    value_ = next;
    setNeedsDisplay();
    sendActions(ValueChanged);
    return true;
}

bool Stepper::increment() { return stepBy(step_); }
bool Stepper::decrement() { return stepBy(-step_); }

// The step is taken on the press, not on the release. The half is noted as -1 for left and 1 for
// right, before the step, so that actions and redraws see which side is down; a touch exactly in
// the middle counts as right.
bool Stepper::beginTracking(Point p) {
    pressedHalf_ = p.x < bounds().midX() ? -1 : 1;
    if (pressedHalf_ < 0) decrement();
    else increment();
    return true;
}

void Stepper::endTracking(Point, bool) {
    pressedHalf_ = 0;
    setNeedsDisplay();
}

// Null is stored here, not erased as in Button: the entry then hides the normal one for that
// state, and drawContent still treats it as found. The increment and decrement setters work the
// same way.
void Stepper::setBackgroundImage(std::shared_ptr<Image> image, unsigned state) {
    backgrounds_[state] = std::move(image);
    setNeedsDisplay();
}
void Stepper::setIncrementImage(std::shared_ptr<Image> image, unsigned state) {
    increments_[state] = std::move(image);
    setNeedsDisplay();
}
void Stepper::setDecrementImage(std::shared_ptr<Image> image, unsigned state) {
    decrements_[state] = std::move(image);
    setNeedsDisplay();
}

void Stepper::drawContent(cairo_t* cr) {
    Rect b = bounds();
    Rect left(b.x(), b.y(), b.width() / 2, b.height()), right(b.midX(), b.y(), b.width() / 2, b.height());
    // Each half has its own state. A side is shown pressed only while the control is highlighted
    // too, so dragging off the stepper releases its look although pressedHalf_ is still set.
    auto halfState = [&](int half, bool atEnd) {
        unsigned s = StateNormal;
        if (!isEnabled() || atEnd) s |= StateDisabled;
        if (pressedHalf_ == half && isHighlighted()) s |= StateHighlighted;
        return s;
    };
    // An end greys out its sign only when the value cannot wrap past it.
    unsigned ls = halfState(-1, !wraps_ && value_ <= min_), rs = halfState(1, !wraps_ && value_ >= max_);
    auto bg = lookupState(backgrounds_, state());
    if (bg && *bg) (*bg)->draw(cr, b);
    auto dec = lookupState(decrements_, ls);
    auto inc = lookupState(increments_, rs);
    if (dec && *dec) {
        Size s = (*dec)->size();
        (*dec)->draw(cr, Rect(left.midX() - s.width / 2, left.midY() - s.height / 2, s.width, s.height));
    }
    if (inc && *inc) {
        Size s = (*inc)->size();
        (*inc)->draw(cr, Rect(right.midX() - s.width / 2, right.midY() - s.height / 2, s.width, s.height));
    }
    // One entry found for the background or either sign is enough to leave out the whole plain
    // look.
    if (bg || dec || inc) return;
    // The plain look: an outlined pill in the tint colour with "−" and "+".
    const Color& t = tintColor();
    // The half-point inset keeps the 1-wide outline inside the bounds, since a stroke spreads half
    // its width to each side of the path.
    fillRounded(cr, b.inset(0.5, 0.5), 4, t);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    cairo_move_to(cr, b.midX(), b.minY());
    cairo_line_to(cr, b.midX(), b.maxY());
    cairo_stroke(cr);
    auto sign = [&](const Rect& r, bool plus, unsigned s) {
        double a = (s & StateDisabled) ? 0.3 : 1.0;
        cairo_set_source_rgba(cr, t.r, t.g, t.b, t.a * a);
        cairo_set_line_width(cr, 1.5);
        cairo_move_to(cr, r.midX() - 7, r.midY());
        cairo_line_to(cr, r.midX() + 7, r.midY());
        if (plus) {
            cairo_move_to(cr, r.midX(), r.midY() - 7);
            cairo_line_to(cr, r.midX(), r.midY() + 7);
        }
        cairo_stroke(cr);
    };
    sign(left, false, ls);
    sign(right, true, rs);
}

void Stepper::describe(platform::ValueMap& out) const {
    Control::describe(out);
    out["value"] = value_;
    out["minimumValue"] = min_;
    out["maximumValue"] = max_;
}

// ---------------------------------------------------------------- Switch

Switch::Switch() : Control(Rect(0, 0, 51, 31)) {}
// Takes only the position from the frame: a switch is 51 by 31 whatever size is asked for.
Switch::Switch(const Rect& frame) : Control(Rect(frame.x(), frame.y(), 51, 31)) {}

// The second argument is unused; the new position shows at the next drawing, without a glide.
void Switch::setOn(bool on, bool) {
    if (on_ == on) return;
    on_ = on;
    setNeedsDisplay();
}

void Switch::setOnTintColor(const Color& c) {
    onTint_ = c;
    setNeedsDisplay();
}

// Flips only when the touch is lifted inside, so sliding off before letting go leaves the switch
// as it was.
void Switch::endTracking(Point, bool inside) {
    if (!inside) return;
    on_ = !on_;
    setNeedsDisplay();
    sendActions(ValueChanged);
}

void Switch::drawContent(cairo_t* cr) {
    Rect b = bounds();
    fillRounded(cr, b, b.height() / 2, on_ ? onTint_ : Color::rgb255(229, 229, 229));
    cairo_fill(cr);
    // The knob leaves a gap of 2 around it. At 51 by 31 its radius is 13.5, and its centre lies
    // 15.5 from the left when off and 35.5 when on.
    double r = b.height() / 2 - 2;
    double cx = on_ ? b.maxX() - 2 - r : b.minX() + 2 + r;
    cairo_arc(cr, cx, b.midY(), r, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_fill(cr);
}

void Switch::describe(platform::ValueMap& out) const {
    Control::describe(out);
    out["on"] = on_;
}

// ---------------------------------------------------------------- SegmentedControl

SegmentedControl::SegmentedControl() : Control(Rect(0, 0, 0, 29)) {}

// Sizes the control from its titles: each adds its text width plus 16, and at least 40. Texts of
// 30 and 10 give 46 + 40 = 86, which segmentRect then shares out evenly, 43 each.
SegmentedControl::SegmentedControl(const std::vector<std::string>& titles) : Control(Rect(0, 0, 0, 29)) {
    double w = 0;
    for (const auto& t : titles) {
        segments_.push_back({t, nullptr, std::nullopt});
        w += std::max(40.0, textWidth(t, font_) + 16);
    }
    setFrame(Rect(0, 0, w, 29));
}

// The index is brought into range, so a large one appends.
void SegmentedControl::insertSegment(const std::string& title, int index) {
    index = std::clamp(index, 0, numberOfSegments());
    segments_.insert(segments_.begin() + index, Segment{title, nullptr, std::nullopt});
    // Keeps the same segment selected, not the same number: with segment 1 selected, inserting at
    // 0 makes the selection 2.
    if (selected_ >= index) ++selected_;
    setNeedsDisplay();
}

void SegmentedControl::insertSegment(std::shared_ptr<Image> image, int index) {
    index = std::clamp(index, 0, numberOfSegments());
    segments_.insert(segments_.begin() + index, Segment{{}, std::move(image), std::nullopt});
    if (selected_ >= index) ++selected_;
    setNeedsDisplay();
}

void SegmentedControl::removeAllSegments() {
    segments_.clear();
    selected_ = kNoSegment;
    setNeedsDisplay();
}

std::string SegmentedControl::titleForSegment(int i) const {
    return i >= 0 && i < numberOfSegments() ? segments_[i].title : std::string();
}
// A segment shows a title or a picture, so setting one clears the other; setImage does the
// reverse. An index out of range is ignored.
void SegmentedControl::setTitle(const std::string& title, int i) {
    if (i < 0 || i >= numberOfSegments()) return;
    segments_[i].title = title;
    segments_[i].image.reset();
    setNeedsDisplay();
}
std::shared_ptr<Image> SegmentedControl::imageForSegment(int i) const {
    return i >= 0 && i < numberOfSegments() ? segments_[i].image : nullptr;
}
void SegmentedControl::setImage(std::shared_ptr<Image> image, int i) {
    if (i < 0 || i >= numberOfSegments()) return;
    segments_[i].image = std::move(image);
    segments_[i].title.clear();
    setNeedsDisplay();
}

// kNoSegment is accepted and clears the selection; other indexes out of range leave it alone.
void SegmentedControl::setSelectedSegmentIndex(int i) {
    if (i < kNoSegment || i >= numberOfSegments()) return;
    selected_ = i;
    setNeedsDisplay();
}

void SegmentedControl::setSegmentTint(int i, const Color& color) {
    if (i < 0 || i >= numberOfSegments()) return;
    segments_[i].tint = color;
    setNeedsDisplay();
}

// No value means that the index is out of range or that the segment has no tint of its own and is
// drawn in the control's.
std::optional<Color> SegmentedControl::segmentTint(int i) const {
    if (i < 0 || i >= numberOfSegments()) return std::nullopt;
    return segments_[i].tint;
}

void SegmentedControl::setBackgroundImage(std::shared_ptr<Image> image, unsigned state) {
    backgrounds_[state] = std::move(image);
    setNeedsDisplay();
}

Rect SegmentedControl::segmentRect(int i) const {
    // Counting at least one segment avoids dividing by zero when there are none.
    int n = std::max(1, numberOfSegments());
    double w = bounds().width() / n;
    return Rect(bounds().x() + i * w, bounds().y(), w, bounds().height());
}

int SegmentedControl::segmentAt(Point p) const {
    for (int i = 0; i < numberOfSegments(); ++i)
        if (segmentRect(i).contains(p)) return i;
    return kNoSegment;
}

bool SegmentedControl::beginTracking(Point p) {
    pressed_ = segmentAt(p);
    return true;
}

// Selects only when the touch ends on the segment where it began and that segment is not selected
// yet, so sliding to a neighbour or tapping the current segment sends nothing.
void SegmentedControl::endTracking(Point p, bool inside) {
    int seg = segmentAt(p);
    int pressed = pressed_;
    // Cleared before the early return, so the pressed look goes away whether or not the selection
    // changes.
    pressed_ = kNoSegment;
    setNeedsDisplay();
    if (!inside || seg == kNoSegment || seg != pressed || seg == selected_) return;
    selected_ = seg;
    sendActions(ValueChanged);
}

void SegmentedControl::drawContent(cairo_t* cr) {
    for (int i = 0; i < numberOfSegments(); ++i) {
        Rect r = segmentRect(i);
        const Segment& s = segments_[i];
        Color tint = s.tint.value_or(tintColor());
        // Selection wins over a press, so touching the selected segment does not change its look.
        // The control's own disabled or highlighted state plays no part in this key.
        unsigned st = i == selected_ ? StateSelected : (i == pressed_ ? StateHighlighted : StateNormal);
        auto bg = lookupState(backgrounds_, st);
        if (bg && *bg) {
            (*bg)->draw(cr, r);
        } else if (i == selected_) {
            cairo_rectangle(cr, r.x(), r.y(), r.width(), r.height());
            cairo_set_source_rgba(cr, tint.r, tint.g, tint.b, tint.a);
            cairo_fill(cr);
        }
        if (s.image) {
            Size sz = s.image->size();
            s.image->draw(cr, Rect(r.midX() - sz.width / 2, r.midY() - sz.height / 2, sz.width, sz.height));
        } else if (!s.title.empty()) {
            TextStyle style;
            style.font = font_;
            auto tc = lookupState(titleColors_, st);
            // Without a colour set for the state, the title is white on the tint-filled selected
            // segment and takes the tint elsewhere, including on a background picture.
            style.color = tc ? *tc : (i == selected_ && !(bg && *bg) ? Color::white() : tint);
            style.alignment = TextAlignment::Center;
            drawText(cr, s.title, style, r);
        }
        // Dividers belong to the left edge of every segment but the first. Drawing one after its
        // segment's background, with the segment to the left already painted, keeps both of its
        // halves visible.
        if (i > 0) {
            if (divider_) {
                Size d = divider_->size();
                divider_->draw(cr, Rect(r.x() - d.width / 2, r.midY() - d.height / 2, d.width, d.height));
            } else if (!(bg && *bg)) {
                cairo_move_to(cr, r.x(), r.minY());
                cairo_line_to(cr, r.x(), r.maxY());
                cairo_set_source_rgba(cr, tint.r, tint.g, tint.b, tint.a);
                cairo_set_line_width(cr, 1);
                cairo_stroke(cr);
            }
        }
    }
    // The outline is part of the plain look: one background entry for any state leaves it out.
    if (backgrounds_.empty()) {
        const Color& t = tintColor();
        fillRounded(cr, bounds().inset(0.5, 0.5), 4, t);
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
    }
}

void SegmentedControl::describe(platform::ValueMap& out) const {
    Control::describe(out);
    out["selectedSegmentIndex"] = selected_;
    platform::ValueArray titles;
    for (const auto& s : segments_) titles.push_back(s.image ? s.image->name() : s.title);
    out["segments"] = std::move(titles);
}

// ---------------------------------------------------------------- Slider

Slider::Slider() : Control(Rect(0, 0, 118, 31)) {}
Slider::Slider(const Rect& frame) : Control(frame) {}

void Slider::setValue(double v) {
    v = std::clamp(v, min_, max_);
    if (v == value_) return;
    value_ = v;
    setNeedsDisplay();
}

// The test is written so that a NaN limit is refused along with a reversed range; the old range
// then stays.
void Slider::setRange(double minimum, double maximum) {
    if (!(maximum >= minimum)) return;
    min_ = minimum;
    max_ = maximum;
    value_ = std::clamp(value_, min_, max_);
    setNeedsDisplay();
}

Size Slider::thumbSize() const {
    if (thumb_) return thumb_->size();
    // A round knob as tall as the slider, 28 points at most.
    const double d = std::min(28.0, bounds().height());
    return {d, d};
}

// The thumb stays within the bounds, so its centre travels less than the full width: 118 wide with
// a thumb of 28, it goes from 14 to 104, and a fraction of 0.5 gives 59. Capping the thumb's width
// at the slider's keeps the travel from turning negative.
double Slider::thumbCentre(double fraction) const {
    const Rect b = bounds();
    const double w = std::min(thumbSize().width, b.width());
    return b.minX() + w / 2 + fraction * (b.width() - w);
}

Rect Slider::thumbRect() const {
    const Size s = thumbSize();
    // An empty range puts the thumb at the start instead of dividing by zero.
    const double f = max_ > min_ ? (value_ - min_) / (max_ - min_) : 0;
    return Rect(thumbCentre(f) - s.width / 2, bounds().midY() - s.height / 2, s.width, s.height);
}

// A thumb picture taller than the slider sticks out equally above and below, and that strip has to
// be repainted with it.
Rect Slider::drawingExtent() const {
    const Rect b = bounds();
    const double h = thumbSize().height;
    if (h <= b.height()) return b;
    return Rect(b.x(), b.midY() - h / 2, b.width(), h);
}

// Makes the parts of a tall thumb outside the bounds touchable too.
bool Slider::pointInside(Point p) const { return Control::pointInside(p) || thumbRect().contains(p); }

// The reverse of thumbCentre: turns a touch into a value. With the centre travelling from 14 to
// 104 and a range of 0 to 10, a touch at 59 gives (59 - 14) / 90 = 0.5, so 5. Touches beyond the
// ends hold the end value, and ValueChanged goes out only when the value differs.
void Slider::moveTo(Point p) {
    const double travel = thumbCentre(1) - thumbCentre(0);
    const double f = travel > 0 ? std::clamp((p.x - grab_ - thumbCentre(0)) / travel, 0.0, 1.0) : 0;
    double v = min_ + f * (max_ - min_);
    if (v == value_) return;
    value_ = v;
    setNeedsDisplay();
    sendActions(ValueChanged);
}

bool Slider::beginTracking(Point p) {
    // Taken by the thumb, it follows the touch from there; elsewhere the thumb comes to the touch.
    const Rect thumb = thumbRect();
    // The distance from the thumb's centre to the touch, taken off again in moveTo: grabbed 5
    // points right of its centre, the thumb does not jump by those 5 points.
    grab_ = thumb.contains(p) ? p.x - thumb.midX() : 0;
    moveTo(p);
    return true;
}
bool Slider::continueTracking(Point p) {
    moveTo(p);
    return true;
}
void Slider::endTracking(Point p, bool) {
    // The last move still needs the grab distance; clearing it first would make the thumb jump on
    // release.
    moveTo(p);
    grab_ = 0;
}

void Slider::drawContent(cairo_t* cr) {
    Rect b = bounds();
    const Rect thumb = thumbRect();
    // Both track lines meet at the thumb's centre, and the thumb is drawn last to cover the join.
    const double x = thumb.midX();
    cairo_set_line_width(cr, 2);
    cairo_set_source_rgba(cr, minTrack_.r, minTrack_.g, minTrack_.b, minTrack_.a);
    cairo_move_to(cr, b.minX(), b.midY());
    cairo_line_to(cr, x, b.midY());
    cairo_stroke(cr);
    cairo_set_source_rgba(cr, 0.72, 0.72, 0.72, 1);
    cairo_move_to(cr, x, b.midY());
    cairo_line_to(cr, b.maxX(), b.midY());
    cairo_stroke(cr);
    if (thumb_) {
        thumb_->draw(cr, thumb);
    } else {
        cairo_arc(cr, x, thumb.midY(), thumb.width() / 2, 0, 2 * M_PI);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_fill(cr);
    }
}

void Slider::describe(platform::ValueMap& out) const {
    Control::describe(out);
    out["value"] = value_;
}

}  // namespace ui
