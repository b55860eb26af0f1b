/*
 * Keeps a content tree, a stack of alerts and the editing state for each live window, and turns
 * touches, screen swaps and drawing into calls on them. Touches and the wheel go to the alert
 * layer while an alert is up and otherwise to the content tree; a touch begun stays with its view
 * until it ends. Changes to what is shown finish with setDisplayNeedsUpdate(), and render() later
 * draws from the stored state, so nothing is painted at the moment of the change. Handlers called
 * from here can re-enter the window, so members are often moved or copied to locals first. Objects
 * that may be running the calling code are handed to the main loop and released at the end of the
 * turn.
 */
#include "platform/ui/window.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/log.h"
#include "platform/runloop/main_loop.h"
#include "platform/runloop/notification_center.h"
#include "platform/ui/alert_view.h"
#include "platform/ui/animation.h"
#include "platform/ui/device.h"
#include "platform/ui/scroll_view.h"
#include "platform/ui/text_field.h"
#include "platform/ui/view_controller.h"

namespace ui {

namespace {

// The live windows, not owned: the constructor adds each one and the destructor takes it out.
// windowForView(), viewLeavingWindow() and delayed callbacks rely on this list to tell which
// pointers still stand for a window. Being a local static, it exists from its first use.
std::vector<Window*>& windows() {
    static std::vector<Window*> all;
    return all;
}
Window* gKeyWindow = nullptr;

// The content and the alert layer: plain views that only the window's touches reach.
class LayerView : public View {
public:
    explicit LayerView(const Rect& r, const char* name) : View(r), name_(name) {}
    const char* className() const override { return name_; }

private:
    // Not copied, so the characters must outlive the view; the constructor of Window passes string
    // literals.
    const char* name_;
};

platform::Value rectValue(const Rect& r) { return platform::ValueArray{r.x(), r.y(), r.width(), r.height()}; }

}  // namespace

Window::Window() : Window(mainScreenBounds()) {}

Window::Window(const Rect& bounds) : bounds_(bounds) {
    content_ = std::make_shared<LayerView>(bounds, "Window");
    alertLayer_ = std::make_shared<LayerView>(bounds, "AlertLayer");
    alertLayer_->setBackgroundColor(Color::black().withAlpha(0.4));
    content_->setRecordsDamage(true);
    alertLayer_->setRecordsDamage(true);
    windows().push_back(this);
}

// Leaving the list is what tells a transition timer still pending that its window is gone. When
// the key window dies no other takes its place: keyWindow() is nullptr until makeKeyAndVisible()
// runs again.
Window::~Window() {
    auto& all = windows();
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
    if (gKeyWindow == this) gKeyWindow = nullptr;
}

Window* Window::keyWindow() { return gKeyWindow; }

void Window::makeKeyAndVisible() {
    gKeyWindow = this;
    // Alerts raised before there was a window: the first raised is the first seen (on top), the
    // others follow as each is dismissed.
    auto held = AlertView::takeHeldAlerts();
    for (auto it = held.rbegin(); it != held.rend(); ++it) (*it)->show();
    setDisplayNeedsUpdate();
}

// Climbs to the top of the view's tree and compares that with both layers of each window, so a
// view in an alert is found as well. A view in a detached tree gives nullptr.
Window* Window::windowForView(const View* view) {
    if (!view) return nullptr;
    View* top = const_cast<View*>(view)->rootView();
    for (Window* w : windows())
        if (top == w->content_.get() || top == w->alertLayer_.get()) return w;
    return nullptr;
}

// ---------------------------------------------------------------- root and presentation

void Window::setRootViewController(std::shared_ptr<ViewController> vc) {
    auto old = root_;
    // Covers nullptr over nullptr too. Setting the current root again delivers no callbacks and
    // leaves its presented screens up.
    if (old == vc) return;
    if (vc) vc->view();  // loaded (viewDidLoad) before it is told it appears
    if (old) old->beginAppearanceTransition(false, false);
    if (vc) vc->beginAppearanceTransition(true, false);
    // The views come out one by one because presented screens and their dimming layers are not
    // inside the old root's view. The local copy in old keeps the whole chain alive while root_
    // changes.
    if (old) {
        // Screens the old root presented go with it.
        for (ViewController* p = old.get(); p; p = p->presentedViewController().get())
            if (p != old.get()) {
                if (p->isViewLoaded()) p->view()->removeFromSuperview();
                if (p->dimmingView_) p->dimmingView_->removeFromSuperview();
            }
        if (old->isViewLoaded()) old->view()->removeFromSuperview();
    }
    root_ = vc;
    if (vc) {
        const auto& v = vc->view();
        // The view may have been hidden while it was in use before. It goes in at index 0, below
        // whatever else the content still holds, and gets its frame before the layout callbacks so
        // that they see the final size.
        v->setHidden(false);
        v->setFrame(bounds_);
        content_->insertSubview(v, 0);
        vc->viewWillLayoutSubviews();
        vc->viewDidLayoutSubviews();
    }
    if (old) old->endAppearanceTransition();
    if (vc) vc->endAppearanceTransition();
    // The old root may be running the code that replaced it: it goes at the end of this turn.
    if (old) platform::MainLoop::main().releaseAtEndOfTurn(std::move(old));
    setDisplayNeedsUpdate();
}

ViewController* Window::topViewController() const {
    ViewController* top = root_.get();
    while (top && top->presentedViewController()) top = top->presentedViewController().get();
    return top;
}

void Window::presentationChanged() { setDisplayNeedsUpdate(); }

// ---------------------------------------------------------------- transitions

void Window::transition(double duration, unsigned options, const std::function<void()>& changes,
                        std::function<void(bool finished)> completion) {
    // The kind is a number from 0 to 7 in bits 20 to 22, not a set of flags: a cross-dissolve is 5
    // << 20, which shares bits with 1 << 20 and 4 << 20. Compare the masked value as a whole;
    // other option bits are dropped.
    unsigned kind = options & (7u << 20);
    // Must come before the changes. If a transition is still running, this captures its half-way
    // picture, so the new one starts from what is on the screen.
    auto from = snapshot(mainScreenScale());
    if (changes) changes();
    if (duration <= 0 || kind == TransitionNone) {
        setDisplayNeedsUpdate();
        // Posted rather than called, so the completion does not run before this function has
        // returned, just as in the timed case.
        if (completion) platform::MainLoop::main().post([completion] { completion(true); });
        return;
    }
    // Without this, render() would draw the transition still running and the second picture would
    // miss the new content.
    transition_.reset();
    auto to = snapshot(mainScreenScale());
    auto& loop = platform::MainLoop::main();
    Transition t{from, to, loop.now(), platform::secondsToNanos(duration), kind};
    transition_ = t;
    std::uint64_t serial = ++transitionSerial_;
    setDisplayNeedsUpdate();
    loop.postAfter(t.duration, [this, serial, completion = std::move(completion)] {
        // The window may be gone (tests); windows() knows the live ones.
        auto& all = windows();
        if (std::find(all.begin(), all.end(), this) == all.end()) return;
        // The serial tells this timer's transition from a later one. If transition 1 is overtaken
        // by transition 2, timer 1 finds 1 != 2, leaves the running transition in place and
        // reports finished as false; timer 2 then clears it and reports true.
        if (serial == transitionSerial_) transition_.reset();
        setDisplayNeedsUpdate();
        if (completion) completion(serial == transitionSerial_);
    });
}

std::optional<platform::Nanos> Window::transitionEnd() const {
    if (!transition_) return std::nullopt;
    return transition_->start + transition_->duration;
}

// ---------------------------------------------------------------- touches

bool Window::touchDown(Point p) {
    if (transition_) return false;
    touched_.reset();
    // With an alert up only the alert layer is asked, so the screens below get no touches. A hit
    // on the bare content view counts as nothing, while one on the alert layer's own background
    // counts as taken.
    View* hit = alerts_.empty() ? content_->hitTest(p) : alertLayer_->hitTest(p);
    if (!hit || hit == content_.get()) return false;
    touched_ = hit->shared_from_this();
    touched_->touchesBegan(touched_->convertPointFrom(p, nullptr));
    return true;
}

void Window::touchMove(Point p) {
    if (!touched_) return;
    auto t = touched_;
    t->touchesMoved(t->convertPointFrom(p, nullptr));
}

void Window::touchUp(Point p) {
    if (!touched_) return;
    // Moved out before the handler runs: the touch is already over for the window, and a handler
    // that starts another touch does not have it wiped afterwards. The local keeps the view alive
    // even if its handler removes it from the tree.
    auto t = std::move(touched_);
    touched_.reset();
    t->touchesEnded(t->convertPointFrom(p, nullptr));
}

// Climbs from the view under the point through its superviews. The answer is also false when every
// enabled scrolling view on the way is already at its end.
bool Window::scrollWheel(Point p, double dy) {
    if (transition_ || dy == 0) return false;
    View* hit = alerts_.empty() ? content_->hitTest(p) : alertLayer_->hitTest(p);
    for (View* v = hit; v; v = v->superview()) {
        auto* scroll = dynamic_cast<ScrollView*>(v);
        if (!scroll || !scroll->isScrollEnabled()) continue;
        const double before = scroll->contentOffset().y;
        scroll->scrollBy(dy);
        // At its end already: let an outer scrolling view take the wheel.
        if (scroll->contentOffset().y != before) return true;
    }
    return false;
}

bool Window::tap(Point p) {
    if (!touchDown(p)) return false;
    touchUp(p);
    return true;
}

// Searches depth first, testing a view before its subviews and the last subview first, since later
// ones lie on top. With two views of one name the upper one wins. Each alpha is tested by itself,
// so two nested views at 0.05 are still found though their product is 0.0025. The content is
// searched too when the alerts have no match.
View* Window::findView(const std::string& name) {
    // Visible means: in the tree, not hidden and not transparent along the way.
    std::function<View*(View*)> search = [&](View* v) -> View* {
        if (v->isHidden() || v->alpha() < 0.01) return nullptr;
        if (v->name() == name) return v;
        const auto& subs = v->subviews();
        for (auto it = subs.rbegin(); it != subs.rend(); ++it)
            if (View* hit = search(it->get())) return hit;
        return nullptr;
    };
    if (!alerts_.empty())
        if (View* v = search(alertLayer_.get())) return v;
    return search(content_.get());
}

bool Window::tapView(const std::string& name) {
    View* v = findView(name);
    if (!v) return false;
    Rect b = v->bounds();
    // The middle, or, for a view that takes touches only on part of itself (a mostly transparent
    // picture), the point nearest the middle that it takes.
    Point local{b.midX(), b.midY()};
    if (!v->pointInside(local)) {
        double best = -1;
        // Tries the centres of a 33 by 33 grid: at a width of 330 the columns lie at 5, 15, up to
        // 325. The squared distance is enough to rank them, and best stays negative until a point
        // is accepted. If none is, local remains the middle and the view is touched there anyway.
        for (int i = 0; i <= 32; ++i)
            for (int j = 0; j <= 32; ++j) {
                Point p{b.x() + b.width() * (i + 0.5) / 33, b.y() + b.height() * (j + 0.5) / 33};
                double d = (p.x - local.x) * (p.x - local.x) + (p.y - local.y) * (p.y - local.y);
                if (v->pointInside(p) && (best < 0 || d < best)) {
                    best = d;
                    local = p;
                }
            }
    }
    Point center = v->convertPointTo(local, nullptr);
    if (transition_) return false;
    // The touch goes to the view itself even when another view covers the point.
    touched_ = v->shared_from_this();
    auto t = touched_;
    t->touchesBegan(t->convertPointFrom(center, nullptr));
    touchUp(center);
    return true;
}

// ---------------------------------------------------------------- alerts

void Window::showAlert(std::shared_ptr<AlertView> alert) {
    if (!alert) return;
    // The same words again while they are still up add nothing but another tap (an alert with
    // callbacks of its own is always shown: someone waits for its answer).
    if (!alert->clickedButtonAtIndex && !alert->didDismissWithButtonIndex &&
        std::any_of(alerts_.begin(), alerts_.end(), [&](const auto& a) { return a != alert && a->sameAs(*alert); }))
        return;
    // An alert already in the stack is moved to the front instead of being listed twice. The test
    // above skips the alert itself, or showing it again would count as a repeat.
    alerts_.erase(std::remove(alerts_.begin(), alerts_.end(), alert), alerts_.end());
    alerts_.push_back(std::move(alert));
    layoutAlerts();
}

AlertView* Window::currentAlert() const { return alerts_.empty() ? nullptr : alerts_.back().get(); }

bool Window::dismissAlert(int index) {
    if (alerts_.empty()) return false;
    auto alert = alerts_.back();
    // Any negative index means the cancel button, or button 0 when the alert has none. The local
    // shared_ptr holds the alert while it handles its own dismissal.
    if (index < 0) index = alert->cancelButtonIndex() >= 0 ? alert->cancelButtonIndex() : 0;
    alert->dismissWithClickedButtonIndex(index);
    return true;
}

void Window::removeAlert(AlertView* alert) {
    auto it = std::find_if(alerts_.begin(), alerts_.end(), [&](const auto& a) { return a.get() == alert; });
    if (it == alerts_.end()) return;
    auto keep = *it;
    alerts_.erase(it);
    // The call may come from the alert's own code, which must not lose its object before it
    // returns.
    platform::MainLoop::main().releaseAtEndOfTurn(keep);
    layoutAlerts();
}

// Rebuilds the layer with just the newest alert in it. The others wait in alerts_ and are laid out
// when they reach the back of the list, so this must run after every change to it.
void Window::layoutAlerts() {
    while (!alertLayer_->subviews().empty()) alertLayer_->subviews().back()->removeFromSuperview();
    if (!alerts_.empty()) {
        alerts_.back()->layoutIn(bounds_);
        alertLayer_->addSubview(alerts_.back());
    }
    setDisplayNeedsUpdate();
}

// ---------------------------------------------------------------- first responder and keyboard

Rect Window::keyboardFrame() const {
    return Rect(0, bounds_.height() - keyboardHeight_, bounds_.width(), keyboardHeight_);
}

double Window::deviceKeyboardHeight() { return currentDevice().idiom == Idiom::Pad ? 352 : 162; }

// The hidden frame lies just below the window: with a height of 1024 and a band of 352 the top
// moves between 672 and 1024. keyboardUp_ changes between the two notifications, so a "will"
// handler still sees the old state and a "did" handler the new one.
void Window::postKeyboard(bool show) {
    Rect shown = keyboardFrame();
    Rect hidden(0, bounds_.height(), bounds_.width(), keyboardHeight_);
    platform::ValueMap info;
    info["UIKeyboardFrameBeginUserInfoKey"] = rectValue(show ? hidden : shown);
    info["UIKeyboardFrameEndUserInfoKey"] = rectValue(show ? shown : hidden);
    auto& center = platform::NotificationCenter::defaultCenter();
    center.post(show ? kKeyboardWillShowNotification : kKeyboardWillHideNotification, info);
    keyboardUp_ = show;
    setDisplayNeedsUpdate();
    center.post(show ? kKeyboardDidShowNotification : kKeyboardDidHideNotification, info);
}

// Moving from one field to another leaves the keyboard up and posts nothing. The new view is
// stored before the old one is told, and content raised for the old one goes back before the new
// position is measured. Raising comes last, so that screens answering the notifications have
// already moved their fields.
bool Window::makeFirstResponder(View* view) {
    if (!view || !view->canBecomeFirstResponder()) return false;
    if (firstResponder_.get() == view) return true;
    auto previous = std::move(firstResponder_);
    firstResponder_ = view->shared_from_this();
    if (previous) previous->firstResponderChanged(false);
    lowerRaisedContent();
    if (!keyboardUp_) postKeyboard(true);
    view->firstResponderChanged(true);
    raiseFirstResponderAboveKeyboard();
    return true;
}

void Window::resignFirstResponder() {
    if (!firstResponder_) return;
    auto previous = std::move(firstResponder_);
    firstResponder_.reset();
    previous->firstResponderChanged(false);
    lowerRaisedContent();
    // The view that resigned may have made another one first responder in its callback; the
    // keyboard then stays up for that one.
    if (keyboardUp_ && !firstResponder_) postKeyboard(false);
}

void Window::viewLeavingWindow(View* view) {
    if (!view) return;
    for (Window* w : windows()) {
        View* first = w->firstResponder_.get();
        if (first && (first == view || first->isDescendantOf(view))) w->resignFirstResponder();
    }
}

void Window::lowerRaisedContent() {
    if (auto v = raised_.lock()) {
        Rect b = v->bounds();
        // Takes off only the amount that was added, so scrolling or other changes made to the
        // bounds since then are kept.
        b.origin.y -= raisedBy_;
        v->setBounds(b);
    }
    raised_.reset();
    raisedBy_ = 0;
}

void Window::raiseFirstResponderAboveKeyboard() {
    if (!keyboardUp_ || keyboardHeight_ <= 0 || !firstResponder_) return;
    View* field = firstResponder_.get();
    if (windowForView(field) != this) return;
    // The controller's view that holds the field. A scrolling view on the way keeps the field in
    // sight itself (its offset is its own), and so does a screen that moved it in answer to the
    // keyboard notifications: both are left alone.
    View* host = nullptr;
    for (View* v = field->superview(); v && v != content_.get(); v = v->superview()) {
        if (dynamic_cast<ScrollView*>(v)) return;
        if (v->viewController() && v->viewController()->isViewLoaded() && v->viewController()->view().get() == v) {
            host = v;
            break;
        }
    }
    if (!host) return;
    const Rect fb = field->bounds();
    const double fieldTop = field->convertPointTo(Point{fb.x(), fb.y()}, nullptr).y;
    const double fieldBottom = field->convertPointTo(Point{fb.x(), fb.maxY()}, nullptr).y;
    const double keyboardTop = keyboardFrame().y();
    if (fieldBottom <= keyboardTop) return;
    // Just enough, with a small margin, but never so far that the field's top leaves the host.
    constexpr double kMargin = 8;
    const Rect hb = host->bounds();
    const double hostTop = host->convertPointTo(Point{hb.x(), hb.y()}, nullptr).y;
    // Example: the band's top is at 672 and the field spans 700 to 730, in a host whose top is at
    // 0. The first term is 730 + 8 - 672 = 66, the second 700, so the content rises by 66 and the
    // field ends at 664. The second term wins for a tall field close to the host's top.
    const double by = std::min(fieldBottom + kMargin - keyboardTop, fieldTop - hostTop);
    if (by <= 0) return;
    Rect b = hb;
    // Moving the bounds origin down shifts the content up while the host's frame stays put.
    b.origin.y += by;
    host->setBounds(b);
    raised_ = host->shared_from_this();
    raisedBy_ = by;
}

void Window::insertText(const std::string& text) {
    // Text reaches a TextField only; with another kind of first responder, or none, the cast gives
    // nullptr and the text is dropped.
    if (auto* field = dynamic_cast<TextField*>(firstResponder_.get())) field->insertText(text);
}

void Window::pressKey(const std::string& key) {
    if (auto* field = dynamic_cast<TextField*>(firstResponder_.get())) field->pressKey(key);
}

// ---------------------------------------------------------------- drawing

void Window::render(cairo_t* cr) {
    if (transition_) {
        const Transition& t = *transition_;
        double f = std::clamp(static_cast<double>(animationNow() - t.start) / static_cast<double>(t.duration), 0.0, 1.0);
        double p = curveProgress(Curve::EaseInOut, f);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_rectangle(cr, 0, 0, bounds_.width(), bounds_.height());
        cairo_fill(cr);
        // The old picture is drawn in full with the new one over it at opacity p. Page curls are
        // shown as this dissolve as well.
        if (t.kind == TransitionCrossDissolve || t.kind == TransitionCurlUp || t.kind == TransitionCurlDown) {
            t.from->draw(cr, bounds_, 1.0);
            t.to->draw(cr, bounds_, p);
        } else {
            // A turn about the horizontal (top, bottom) or vertical (left, right) axis: the old
            // picture for the first half, the new one for the second, squeezed by cos of the angle.
            bool vertical = t.kind == TransitionFlipFromTop || t.kind == TransitionFlipFromBottom;
            double c = std::cos(M_PI * p);
            const auto& img = p < 0.5 ? t.from : t.to;
            double s = std::fabs(c);
            // Near the middle of the turn the picture is edge-on and only the black ground shows.
            // The test also keeps a zero scale from cairo, which would put the context into an
            // error state. At p = 0.25 the picture is squeezed to about 0.71 and darkened by about
            // 0.15.
            if (s > 1e-3) {
                cairo_save(cr);
                cairo_translate(cr, bounds_.midX(), bounds_.midY());
                cairo_scale(cr, vertical ? 1.0 : s, vertical ? s : 1.0);
                cairo_translate(cr, -bounds_.midX(), -bounds_.midY());
                img->draw(cr, bounds_);
                // The far side of the turn is darker.
                cairo_set_source_rgba(cr, 0, 0, 0, 0.5 * (1 - s));
                cairo_rectangle(cr, bounds_.x(), bounds_.y(), bounds_.width(), bounds_.height());
                cairo_fill(cr);
                cairo_restore(cr);
            }
        }
    } else {
        content_->render(cr);
    }
    if (keyboardUp_ && keyboardHeight_ > 0) {
        Rect k = keyboardFrame();
        cairo_set_source_rgb(cr, 0.82, 0.84, 0.86);
        cairo_rectangle(cr, k.x(), k.y(), k.width(), k.height());
        cairo_fill(cr);
    }
    if (!alerts_.empty()) alertLayer_->render(cr);
}

std::shared_ptr<Image> Window::snapshot(double scale) {
    ImageContext ctx(bounds_.size, scale);
    cairo_t* cr = ctx.context();
    // Black first, so the picture is opaque wherever the views leave gaps. It is then filled
    // through render(), so a running transition, the keyboard band and alerts are part of it.
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    render(cr);
    return ctx.image("snapshot");
}

bool Window::writePNG(const std::filesystem::path& path, double scale, platform::Error* error) {
    return snapshot(scale)->writePNG(path, error);
}

// "root" is missing when there is no root controller. Presented screens are listed from the root
// outwards and alerts from oldest to newest, so the last of each is the front one.
platform::Value Window::dump() {
    platform::ValueMap m;
    m["window"] = rectValue(bounds_);
    m["transitioning"] = transition_.has_value();
    if (root_) m["root"] = root_->className();
    platform::ValueArray presented;
    for (ViewController* p = root_ ? root_->presentedViewController().get() : nullptr; p;
         p = p->presentedViewController().get())
        presented.push_back(p->className());
    m["presented"] = std::move(presented);
    platform::ValueArray alerts;
    for (const auto& a : alerts_) {
        platform::ValueMap am;
        am["title"] = a->title();
        am["message"] = a->message();
        platform::ValueArray buttons;
        for (const auto& b : a->buttonTitles()) buttons.push_back(b);
        am["buttons"] = std::move(buttons);
        alerts.push_back(std::move(am));
    }
    m["alerts"] = std::move(alerts);
    m["keyboardVisible"] = keyboardUp_;
    m["views"] = content_->describeTree();
    return platform::Value(std::move(m));
}

void transitionWithView(View* view, double duration, unsigned options, const std::function<void()>& changes,
                        std::function<void(bool finished)> completion) {
    Window* w = Window::windowForView(view);
    // A view in no window uses the key window. With no window at all the changes still run at once
    // and the completion is still posted, so callers waiting for it are not left hanging.
    if (!w) w = Window::keyWindow();
    if (!w) {
        if (changes) changes();
        if (completion) platform::MainLoop::main().post([completion] { completion(true); });
        return;
    }
    w->transition(duration, options, changes, std::move(completion));
}

}  // namespace ui
