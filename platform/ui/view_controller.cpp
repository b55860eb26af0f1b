#include "platform/ui/view_controller.h"

#include <algorithm>
#include <cmath>

#include "platform/runloop/main_loop.h"
#include "platform/ui/animation.h"
#include "platform/ui/device.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/window.h"

namespace ui {

namespace {

// The container at the top of a screen's parent chain (the one whose view is in the window).
ViewController* topAncestor(ViewController* vc) {
    while (vc && vc->parentViewController()) vc = vc->parentViewController();
    return vc;
}

constexpr double kPresentDuration = 0.3;
constexpr double kDimmingAlpha = 0.4;

}  // namespace

ViewController::ViewController() = default;

ViewController::~ViewController() {
    if (view_ && view_->viewController() == this) view_->setViewController(nullptr);
    if (presented_) presented_->presenting_ = nullptr;
    if (dimmingView_) dimmingView_->removeFromSuperview();
}

bool ViewController::presentsAsSheet() const {
    return presentationStyle_ == ModalPresentationStyle::FormSheet && currentDevice().idiom == Idiom::Pad;
}

Rect ViewController::presentedFrame(const Rect& b) const {
    if (!presentsAsSheet()) return b;
    // Centred; a window smaller than the sheet keeps the whole sheet inside it.
    double w = std::min(kFormSheetSize.width, b.width()), h = std::min(kFormSheetSize.height, b.height());
    return Rect(std::round(b.x() + (b.width() - w) / 2), std::round(b.y() + (b.height() - h) / 2), w, h);
}

const std::shared_ptr<View>& ViewController::view() {
    if (!view_) {
        loadView();
        if (!view_) setView(View::make(mainScreenBounds()));
        viewDidLoad();
    }
    return view_;
}

void ViewController::setView(std::shared_ptr<View> view) {
    if (view_ && view_->viewController() == this) view_->setViewController(nullptr);
    view_ = std::move(view);
    if (view_) view_->setViewController(this);
}

void ViewController::loadView() { setView(View::make(mainScreenBounds())); }

Window* ViewController::window() const { return view_ ? Window::windowForView(view_.get()) : nullptr; }

void ViewController::setTitle(std::string title) {
    title_ = std::move(title);
    navigationItem_.title = title_;
    if (auto* nav = navigationController()) nav->updateBar();
}

NavigationController* ViewController::navigationController() const {
    for (ViewController* p = parent_; p; p = p->parent_)
        if (auto* nav = dynamic_cast<NavigationController*>(p)) return nav;
    return nullptr;
}

void ViewController::beginAppearanceTransition(bool appearing, bool animated) {
    if (appearing) {
        if (appearance_ == Appearance::Appearing || appearance_ == Appearance::Appeared) return;
        appearance_ = Appearance::Appearing;
        transitionAnimated_ = animated;
        viewWillAppear(animated);
        forwardAppearance(true, true, animated);
    } else {
        if (appearance_ == Appearance::Disappearing || appearance_ == Appearance::Disappeared) return;
        appearance_ = Appearance::Disappearing;
        transitionAnimated_ = animated;
        viewWillDisappear(animated);
        forwardAppearance(true, false, animated);
    }
}

void ViewController::endAppearanceTransition() {
    if (appearance_ == Appearance::Appearing) {
        appearance_ = Appearance::Appeared;
        viewDidAppear(transitionAnimated_);
        forwardAppearance(false, true, transitionAnimated_);
    } else if (appearance_ == Appearance::Disappearing) {
        appearance_ = Appearance::Disappeared;
        viewDidDisappear(transitionAnimated_);
        forwardAppearance(false, false, transitionAnimated_);
    }
}

void ViewController::presentViewController(std::shared_ptr<ViewController> vc, bool animated,
                                           std::function<void()> completion) {
    ViewController* host = topAncestor(this);
    if (!vc || host->presented_ || vc.get() == host || vc->presenting_) return;
    Window* w = host->window();
    if (!w) w = Window::keyWindow();
    auto keepHost = host->shared_from_this();
    host->presented_ = vc;
    vc->presenting_ = host;
    vc->beingPresented_ = true;
    if (!areAnimationsEnabled()) animated = false;

    const auto& v = vc->view();
    Rect b = w ? w->bounds() : mainScreenBounds();
    const bool sheet = vc->presentsAsSheet();
    vc->presentedAsSheet_ = sheet;
    v->setFrame(vc->presentedFrame(b));
    // Laid out at its size before it is told it appears.
    vc->viewWillLayoutSubviews();
    vc->viewDidLayoutSubviews();
    // A presenter left in sight under a sheet does not disappear (it keeps running under it).
    if (!sheet) host->beginAppearanceTransition(false, animated);
    vc->beginAppearanceTransition(true, animated);
    if (sheet) {
        // The presenter stays in sight, dimmed; touches outside the sheet end on the dimming view.
        vc->dimmingView_ = View::make<View>(b);
        vc->dimmingView_->setName("presentation.dimming");
        vc->dimmingView_->setBackgroundColor(Color{0, 0, 0, kDimmingAlpha});
        if (w) w->contentView().addSubview(vc->dimmingView_);
    }
    if (w) w->contentView().addSubview(v);
    vc->viewWillLayoutSubviews();
    vc->viewDidLayoutSubviews();
    setDisplayNeedsUpdate();

    auto finish = [keepHost, vc, sheet, completion = std::move(completion)] {
        vc->beingPresented_ = false;
        if (!sheet) {
            // Hidden under the new screen, the presenter's field is no longer edited.
            if (keepHost->view_) Window::viewLeavingWindow(keepHost->view_.get());
            if (keepHost->view_) keepHost->view_->setHidden(true);
            keepHost->endAppearanceTransition();
        }
        vc->endAppearanceTransition();
        setDisplayNeedsUpdate();
        if (completion) completion();
    };
    if (animated) {
        v->setTransform(AffineTransform::translation(0, b.height()));
        animate({kPresentDuration, 0, Curve::EaseInOut}, [&] { v->setTransform(AffineTransform::identity()); },
                [finish](bool) { finish(); });
    } else {
        finish();
    }
}

void ViewController::dismissViewController(bool animated, std::function<void()> completion) {
    ViewController* host = topAncestor(this);
    ViewController* presenter = host->presented_ ? host : host->presenting_;
    if (!presenter || !presenter->presented_) return;
    presenter->finishPresentation(std::move(completion), animated);
}

void ViewController::finishPresentation(std::function<void()> completion, bool animated) {
    auto shown = presented_;
    if (!shown || shown->beingPresented_) return;
    // Whatever the shown screen presents goes first, at once.
    if (shown->presented_) shown->finishPresentation({}, false);
    if (shown->beingPresented_) return;
    shown->beingPresented_ = true;  // doubles as "being dismissed": a second dismissal is ignored
    if (!areAnimationsEnabled()) animated = false;
    auto self = shared_from_this();
    // Under a sheet this screen never disappeared, so it does not appear again either (decided by
    // how the sheet was shown, not by the device now).
    const bool sheet = shown->presentedAsSheet_;
    if (view_) view_->setHidden(false);
    shown->beginAppearanceTransition(false, animated);
    if (!sheet) beginAppearanceTransition(true, animated);
    setDisplayNeedsUpdate();
    auto finish = [self, shown, sheet, completion = std::move(completion)] {
        if (shown->view_) shown->view_->removeFromSuperview();
        if (shown->dimmingView_) shown->dimmingView_->removeFromSuperview();
        shown->dimmingView_.reset();
        shown->endAppearanceTransition();
        if (!sheet) self->endAppearanceTransition();
        shown->beingPresented_ = false;
        shown->presentedAsSheet_ = false;
        shown->presenting_ = nullptr;
        if (self->presented_ == shown) self->presented_.reset();
        // The dismissed screen may be running the code that dismissed it.
        platform::MainLoop::main().releaseAtEndOfTurn(shown);
        setDisplayNeedsUpdate();
        if (completion) completion();
    };
    if (animated && shown->view_) {
        // Down and out of the window, from wherever the screen sits in it.
        double h = shown->view_->frame().maxY();
        animate({kPresentDuration, 0, Curve::EaseInOut},
                [&] { shown->view_->setTransform(AffineTransform::translation(0, h)); }, [finish](bool) { finish(); });
    } else {
        finish();
    }
}

}  // namespace ui
