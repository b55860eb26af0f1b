/*
 * Keeps a stack of screens, shows the last one under a bar, and slides between two screens on a
 * push or pop. Both pops and the push first change the stack and then call show(), which places
 * the incoming view, refreshes the bar and ends by removing the outgoing view. The bar holds no
 * stack of its own: updateBar() hands it the top screen's items and the title of the one below,
 * and its back button calls popViewController(). The stack may be filled before any view exists;
 * loadView() then picks up whatever is on top.
 */
#include "platform/ui/navigation_controller.h"

#include <algorithm>

#include "platform/runloop/main_loop.h"
#include "platform/ui/animation.h"
#include "platform/ui/device.h"

namespace ui {

namespace {
constexpr double kSlide = 0.35;
const Color kDefaultTint = Color::rgb255(0, 122, 255);
}  // namespace

// Made on first use and kept until the program ends. Setting a field here notifies no bar:
// drawContent() reads the bar tint and title colour again, while button colours are read when
// items are set or restyle() runs.
NavigationBarAppearance& NavigationBarAppearance::shared() {
    static NavigationBarAppearance a;
    return a;
}

BarButtonItemAppearance& BarButtonItemAppearance::shared() {
    static BarButtonItemAppearance a;
    return a;
}

// ---------------------------------------------------------------- NavigationBar

NavigationBar::NavigationBar(const Rect& frame) : View(frame) {
    setName("NavigationBar");
    // A first place for the title, 80 points in from both ends; setItems() lays it out again
    // around the buttons. restyle() uses title_ unchecked, so the label must exist before it is
    // called.
    title_ = View::make<Label>(Rect(80, 0, frame.width() - 160, kHeight));
    title_->setName("nav.title");
    title_->setTextAlignment(TextAlignment::Center);
    title_->setFont(Font("System", 17));
    addSubview(title_);
    restyle();
}

void NavigationBar::setBarStyle(BarStyle s) {
    style_ = s;
    restyle();
}
void NavigationBar::setBarTintColor(const Color& c) {
    barTint_ = c;
    restyle();
}
void NavigationBar::setTintColor(const Color& c) {
    tint_ = c;
    restyle();
}

// The bar's own tint wins over the shared appearance, which wins over the style's default.
Color NavigationBar::effectiveBarTint() const {
    if (barTint_) return *barTint_;
    if (auto a = NavigationBarAppearance::shared().barTintColor) return *a;
    return style_ == BarStyle::Black ? Color::rgb255(12, 12, 12) : Color::rgb255(247, 247, 247);
}

Color NavigationBar::effectiveTitleColor() const {
    if (auto a = NavigationBarAppearance::shared().titleTextColor) return *a;
    return style_ == BarStyle::Black ? Color::white() : Color::black();
}

// The order differs from the bar tint's: the shared button appearance comes before this bar's own
// tint. With a red button appearance and a green bar tint, an item without a colour is red. A null
// item, as for the back button, skips the first step.
Color NavigationBar::effectiveItemColor(const BarButtonItem* item) const {
    if (item && item->tintColor()) return *item->tintColor();
    if (auto a = BarButtonItemAppearance::shared().titleColor) return *a;
    if (tint_) return *tint_;
    if (auto a = NavigationBarAppearance::shared().tintColor) return *a;
    return kDefaultTint;
}

void NavigationBar::restyle() {
    title_->setTextColor(effectiveTitleColor());
    if (left_) left_->setTitleColor(effectiveItemColor(leftItem_.get()));
    if (right_) right_->setTitleColor(effectiveItemColor(rightItem_.get()));
    if (back_) back_->setTitleColor(effectiveItemColor(nullptr));
    setNeedsDisplay();
}

std::shared_ptr<Button> NavigationBar::makeButton(const std::string& title, const BarButtonItem* item,
                                                  const char* name) {
    auto b = View::make<Button>();
    b->setName(name);
    b->setTitle(title);
    b->setTitleFont(Font("System", 17));
    b->setTitleColor(effectiveItemColor(item));
    Color c = effectiveItemColor(item);
    b->setTitleColor(c.withAlpha(0.3), StateHighlighted);
    if (item) b->setEnabled(item->isEnabled());
    // The width follows the text plus 16 points, held between 44 and 140: a 20-point title gives
    // 36, so 44; a 200-point one gives 216, so 140. The frame starts at the origin and setItems()
    // moves it, keeping this width.
    double w = std::min(140.0, textWidth(title, b->titleFont()) + 16);
    b->setFrame(Rect(0, 0, std::max(44.0, w), kHeight));
    return b;
}

void NavigationBar::setItems(const NavigationItem& top, std::optional<std::string> backTitle,
                             std::function<void()> back) {
    // The loop goes over the members' addresses, so reset() empties the members themselves.
    // Starting from none keeps left_ and back_ from both being set, which layOutTitle() relies on
    // when it picks the leading button.
    for (auto* b : {&left_, &right_, &back_})
        if (*b) {
            (*b)->removeFromSuperview();
            b->reset();
        }
    leftItem_ = top.leftBarButtonItem;
    rightItem_ = top.rightBarButtonItem;
    title_->setText(top.title);
    const double w = bounds().width();
    if (leftItem_) {
        left_ = makeButton(leftItem_->title(), leftItem_.get(), "nav.left");
        left_->setFrame(Rect(4, 0, left_->frame().width(), kHeight));
        // The handler does not keep the item alive; a tap after the item is gone does nothing.
        std::weak_ptr<BarButtonItem> item = leftItem_;
        left_->addTarget(TouchUpInside, [item](Control&) {
            if (auto i = item.lock()) i->trigger();
        });
        // A left item takes the back button's place, even when there is a screen to go back to.
        addSubview(left_);
    } else if (backTitle && !top.hidesBackButton) {
        back_ = makeButton("\u2039 " + *backTitle, nullptr, "nav.back");
        back_->setContentHorizontalAlignment(ContentHorizontalAlignment::Left);
        back_->setFrame(Rect(4, 0, back_->frame().width(), kHeight));
        back_->addTarget(TouchUpInside, [back](Control&) {
            if (back) back();
        });
        addSubview(back_);
    }
    if (rightItem_) {
        right_ = makeButton(rightItem_->title(), rightItem_.get(), "nav.right");
        right_->setFrame(Rect(w - 4 - right_->frame().width(), 0, right_->frame().width(), kHeight));
        std::weak_ptr<BarButtonItem> item = rightItem_;
        right_->addTarget(TouchUpInside, [item](Control&) {
            if (auto i = item.lock()) i->trigger();
        });
        addSubview(right_);
    }
    // Must follow the title text and the buttons' frames, since it measures both.
    layOutTitle();
    restyle();
}

// The title keeps 80 points from either end, and 8 from the items there: centred in the bar when its
// text fits so, else centred in the room between the items (and ended with "…" when even that is too
// small). A long title never lies under "Duplicate" or "Done".
void NavigationBar::layOutTitle() {
    // In a 320-point bar with a leading button ending at 104 and nothing on the right, left is
    // 112, right is 240 and inset is 112. A 90-point title fits the 96 points centred in the bar;
    // a 120-point one gets the 128 points from 112 to 240.
    constexpr double kEnd = 80, kGap = 8;
    const double w = bounds().width();
    const Button* leading = left_ ? left_.get() : back_.get();
    const double left = std::max(kEnd, leading ? leading->frame().maxX() + kGap : 0.0);
    const double right = std::min(w - kEnd, right_ ? right_->frame().minX() - kGap : w);
    const double inset = std::max(left, w - right);
    // The width is kept from going below zero for bars too narrow to leave any room.
    if (textWidth(title_->text(), title_->font()) <= w - 2 * inset)
        title_->setFrame(Rect(inset, 0, std::max(0.0, w - 2 * inset), kHeight));
    else
        title_->setFrame(Rect(left, 0, std::max(0.0, right - left), kHeight));
}

void NavigationBar::drawContent(cairo_t* cr) {
    // The colours may have changed through the appearance since the items were set.
    title_->setTextColor(effectiveTitleColor());
    Color c = effectiveBarTint();
    // Filled with alpha 1, so a translucent tint still gives an opaque bar.
    cairo_set_source_rgba(cr, c.r, c.g, c.b, 1);
    cairo_rectangle(cr, 0, 0, bounds().width(), bounds().height());
    cairo_fill(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.3);
    cairo_rectangle(cr, 0, bounds().height() - 0.5, bounds().width(), 0.5);
    cairo_fill(cr);
}

// ---------------------------------------------------------------- NavigationController

NavigationController::NavigationController(std::shared_ptr<ViewController> root) {
    if (root) {
        root->setParent(this);
        stack_.push_back(std::move(root));
    }
}

NavigationController::~NavigationController() {
    // Screens are shared and may outlive the controller, so their link to it is cleared. One that
    // has since been given another parent is left alone.
    for (auto& vc : stack_)
        if (vc->parentViewController() == this) vc->setParent(nullptr);
}

void NavigationController::init() {}

void NavigationController::loadView() {
    Rect b = mainScreenBounds();
    auto v = View::make(b);
    v->setBackgroundColor(Color::black());
    container_ = View::make(Rect(0, NavigationBar::kHeight, b.width(), b.height() - NavigationBar::kHeight));
    container_->setName("nav.content");
    // Keeps a sliding screen from drawing outside the content area.
    container_->setClipsToBounds(true);
    bar_ = View::make<NavigationBar>(Rect(0, 0, b.width(), NavigationBar::kHeight));
    v->addSubview(container_);
    v->addSubview(bar_);
    setView(v);
    // Recorded so that the first layout pass at this same size does nothing.
    laidOutSize_ = b.size;
    if (auto* top = topViewController()) {
        const auto& tv = top->view();
        tv->setFrame(contentFrame());
        container_->addSubview(tv);
    }
    updateBar();
}

// Works only when the size has changed. Just the top screen is resized, and its view is not loaded
// for the purpose; a screen lower down gets its frame from show() when it is popped to. The bar's
// items are set again because the right button's place depends on the width.
void NavigationController::viewWillLayoutSubviews() {
    if (!isViewLoaded() || !bar_ || !container_) return;
    const Size size = view()->bounds().size;
    if (size == laidOutSize_) return;
    laidOutSize_ = size;
    bar_->setFrame(Rect(0, 0, size.width, NavigationBar::kHeight));
    container_->setFrame(
        Rect(0, NavigationBar::kHeight, size.width, std::max(0.0, size.height - NavigationBar::kHeight)));
    if (auto* top = topViewController(); top && top->isViewLoaded()) {
        top->view()->setFrame(contentFrame());
        top->viewWillLayoutSubviews();
        top->viewDidLayoutSubviews();
    }
    updateBar();
}

NavigationBar& NavigationController::navigationBar() {
    // Called for its effect: loading the view is what creates bar_.
    view();
    return *bar_;
}

Rect NavigationController::contentFrame() const {
    Rect b = container_ ? container_->bounds() : Rect();
    return Rect(0, 0, b.width(), b.height());
}

void NavigationController::updateBar() {
    if (!bar_ || stack_.empty()) return;
    ViewController* top = stack_.back().get();
    std::optional<std::string> backTitle;
    if (stack_.size() > 1) {
        ViewController* prev = stack_[stack_.size() - 2].get();
        auto& item = prev->navigationItem();
        // The screen below names the button: its back item's title if it has one, else its own
        // title. With one screen on the stack backTitle stays empty and no back button is made.
        backTitle = item.backBarButtonItem ? item.backBarButtonItem->title() : item.title;
    }
    NavigationController* self = this;
    bar_->setItems(top->navigationItem(), backTitle, [self] { self->popViewController(true); });
}

bool NavigationController::onScreen() const {
    return appearance() == Appearance::Appeared || appearance() == Appearance::Appearing;
}

void NavigationController::forwardAppearance(bool begin, bool appearing, bool animated) {
    if (stack_.empty()) return;
    auto top = stack_.back();
    if (begin) {
        top->beginAppearanceTransition(appearing, animated);
        if (appearing) {
            // The delegate is told before updateBar(), so changes it makes to the screen's items
            // reach the bar at once.
            if (auto d = delegate()) d->willShowViewController(*this, *top, animated);
            updateBar();
            top->viewWillLayoutSubviews();
            top->viewDidLayoutSubviews();
        }
    } else {
        top->endAppearanceTransition();
        if (appearing)
            if (auto d = delegate()) d->didShowViewController(*this, *top, animated);
    }
}

// Expects the stack to be changed already, with `to` on top, because updateBar() and the closing
// step read it. `from` may be null, in which case nothing slides.
void NavigationController::show(const std::shared_ptr<ViewController>& from, const std::shared_ptr<ViewController>& to,
                                bool push, bool animated) {
    if (!isViewLoaded()) return;  // shown when the view loads
    if (!areAnimationsEnabled()) animated = false;
    // Read once and kept for the closing step, so each begin call gets its matching end call even
    // if the controller leaves the screen during the slide.
    bool visible = onScreen();
    const auto& tv = to->view();
    tv->setFrame(contentFrame());
    // A slide still under way may have left this view shifted.
    tv->setTransform(AffineTransform::identity());
    if (push) container_->addSubview(tv);
    else if (from && from->isViewLoaded()) container_->insertSubview(tv, 0);
    else container_->addSubview(tv);
    if (visible) {
        if (from) from->beginAppearanceTransition(false, animated);
        to->beginAppearanceTransition(true, animated);
    }
    if (auto d = delegate()) d->willShowViewController(*this, *to, animated);
    updateBar();
    to->viewWillLayoutSubviews();
    to->viewDidLayoutSubviews();
    setDisplayNeedsUpdate();
    // The closing step may run after the controller is gone, so it holds the controller weakly but
    // both screens strongly. shared_from_this() requires the controller to be owned by a
    // shared_ptr.
    std::weak_ptr<ViewController> weakSelf = shared_from_this();
    auto finish = [weakSelf, from, to, animated, visible] {
        auto self = std::static_pointer_cast<NavigationController>(weakSelf.lock());
        // If B is pushed over A and popped before the slide ends, the push's closing step finds A
        // on top again and must leave its view in place.
        if (from && from->isViewLoaded() && (!self || from.get() != self->topViewController())) {
            from->view()->setTransform(AffineTransform::identity());
            from->view()->removeFromSuperview();
        }
        if (visible) {
            if (from) from->endAppearanceTransition();
            to->endAppearanceTransition();
        }
        if (self) {
            self->animating_ = false;
            if (auto d = self->delegate()) d->didShowViewController(*self, *to, animated);
        }
        setDisplayNeedsUpdate();
    };
    if (animated && from && from->isViewLoaded()) {
        animating_ = true;
        double w = contentFrame().width();
        const auto& fv = from->view();
        if (push) {
            // With a width of 320 the new screen travels from 320 to 0 while the old one moves a
            // third as far, to about -107. A pop runs the same paths backwards.
            tv->setTransform(AffineTransform::translation(w, 0));
            animate({kSlide, 0, Curve::EaseInOut}, [&] {
                tv->setTransform(AffineTransform::identity());
                fv->setTransform(AffineTransform::translation(-w / 3, 0));
            }, [finish](bool) { finish(); });
        } else {
            container_->bringSubviewToFront(fv.get());
            tv->setTransform(AffineTransform::translation(-w / 3, 0));
            animate({kSlide, 0, Curve::EaseInOut}, [&] {
                tv->setTransform(AffineTransform::identity());
                fv->setTransform(AffineTransform::translation(w, 0));
            }, [finish](bool) { finish(); });
        }
    } else {
        finish();
    }
}

void NavigationController::pushViewController(std::shared_ptr<ViewController> vc, bool animated) {
    // A screen already on the stack is ignored, as its one view cannot be in two places.
    if (!vc || std::find(stack_.begin(), stack_.end(), vc) != stack_.end()) return;
    auto from = stack_.empty() ? nullptr : stack_.back();
    vc->setParent(this);
    stack_.push_back(vc);
    show(from, vc, true, animated);
}

std::shared_ptr<ViewController> NavigationController::popViewController(bool animated) {
    // The root is never popped.
    if (stack_.size() < 2) return nullptr;
    auto popped = stack_.back();
    stack_.pop_back();
    // A popped screen stays alive until its slide and the delegate's calls are over.
    platform::MainLoop::main().releaseAtEndOfTurn(popped);
    show(popped, stack_.back(), false, animated);
    // Cleared after show(), so the screen still has its parent when its disappearance begins.
    // Without a slide the closing calls have also run by now; with one they come later.
    popped->setParent(nullptr);
    return popped;
}

void NavigationController::popToRootViewController(bool animated) {
    if (stack_.size() < 2) return;
    auto top = stack_.back();
    // For a stack of A, B, C, D this holds B, C and D, keeping them alive past the resize. Only D
    // slides away; the views of B and C are taken out directly, and D's is left for show() to
    // remove.
    std::vector<std::shared_ptr<ViewController>> removed(stack_.begin() + 1, stack_.end());
    stack_.resize(1);
    for (auto& vc : removed) {
        if (vc != top && vc->isViewLoaded()) vc->view()->removeFromSuperview();
        platform::MainLoop::main().releaseAtEndOfTurn(vc);
    }
    show(top, stack_.back(), false, animated);
    for (auto& vc : removed) vc->setParent(nullptr);
}

}  // namespace ui
