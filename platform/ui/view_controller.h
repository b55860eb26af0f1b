#pragma once
// ViewController: a screen. Build one with ViewController::create<T>(args...), which constructs it
// and then calls init(), so that virtual calls made while setting up reach the subclass.
//
// The view loads lazily: the first view() calls loadView() (a plain view as large as the main
// screen) and then viewDidLoad().
//
// Appearance callbacks come in pairs and never nest: viewWillAppear / viewDidAppear and
// viewWillDisappear / viewDidDisappear. An appear is never delivered twice without a disappear in
// between (and the reverse), whatever the window and the containers ask. On a root swap the order is
//   old viewWillDisappear, new viewWillAppear, the swap, old viewDidDisappear, new viewDidAppear.
// Presenting runs the same order between the presenter and the presented screen; dismissing runs
// it in reverse. A form sheet on a pad leaves its presenter in sight: the presenter is told neither
// that it disappears nor, on dismissal, that it appears; only the sheet gets its callbacks.
#include <functional>
#include <memory>
#include <string>

#include "platform/ui/view.h"

namespace ui {

class NavigationController;
class Window;

// A button of a navigation bar: a text (or a picture) and an action.
class BarButtonItem {
public:
    enum class Style { Plain, Bordered, Done };
    BarButtonItem(std::string title, Style style, std::function<void()> action)
        : title_(std::move(title)), style_(style), action_(std::move(action)) {}
    static std::shared_ptr<BarButtonItem> make(std::string title, Style style, std::function<void()> action) {
        return std::make_shared<BarButtonItem>(std::move(title), style, std::move(action));
    }
    const std::string& title() const { return title_; }
    void setTitle(std::string t) { title_ = std::move(t); }
    Style style() const { return style_; }
    const std::optional<Color>& tintColor() const { return tint_; }
    void setTintColor(const Color& c) { tint_ = c; }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool e) { enabled_ = e; }
    void setAction(std::function<void()> action) { action_ = std::move(action); }
    // Runs the action (what a tap on the item does).
    void trigger() {
        if (enabled_ && action_) {
            auto keep = action_;
            keep();
        }
    }

private:
    std::string title_;
    Style style_;
    std::optional<Color> tint_;
    bool enabled_ = true;
    std::function<void()> action_;
};

// What a screen shows in a navigation bar when it is on top.
struct NavigationItem {
    std::string title;
    std::shared_ptr<BarButtonItem> leftBarButtonItem;
    std::shared_ptr<BarButtonItem> rightBarButtonItem;
    // The back button the next screen shows for this one (nullptr: this screen's title).
    std::shared_ptr<BarButtonItem> backBarButtonItem;
    bool hidesBackButton = false;
};

// How a presented screen covers its presenter. A form sheet is a centred sheet of
// kFormSheetSize over the dimmed presenter on a pad; on a phone it covers the whole window as
// FullScreen does.
enum class ModalPresentationStyle { FullScreen = 0, PageSheet = 1, FormSheet = 2 };
inline constexpr Size kFormSheetSize{540, 620};

// Interface orientations, as bits.
enum InterfaceOrientationMask : unsigned {
    OrientationPortrait = 1u << 1,
    OrientationPortraitUpsideDown = 1u << 2,
    OrientationLandscapeRight = 1u << 3,
    OrientationLandscapeLeft = 1u << 4,
    OrientationLandscape = (1u << 3) | (1u << 4),
    OrientationAllButUpsideDown = (1u << 1) | (1u << 3) | (1u << 4),
};

class ViewController : public std::enable_shared_from_this<ViewController> {
public:
    template <class T = ViewController, class... Args>
    static std::shared_ptr<T> create(Args&&... args) {
        auto vc = std::make_shared<T>(std::forward<Args>(args)...);
        vc->init();
        return vc;
    }

    ViewController();
    virtual ~ViewController();
    ViewController(const ViewController&) = delete;
    ViewController& operator=(const ViewController&) = delete;

    // The second phase of construction (after the object is complete).
    virtual void init() {}
    virtual const char* className() const { return "ViewController"; }

    // ---- the view ----
    const std::shared_ptr<View>& view();
    bool isViewLoaded() const { return view_ != nullptr; }
    // Replaces the view (subclasses call it from loadView).
    void setView(std::shared_ptr<View> view);
    virtual void loadView();
    virtual void viewDidLoad() {}
    virtual void viewWillAppear(bool animated) { (void)animated; }
    virtual void viewDidAppear(bool animated) { (void)animated; }
    virtual void viewWillDisappear(bool animated) { (void)animated; }
    virtual void viewDidDisappear(bool animated) { (void)animated; }
    virtual void viewWillLayoutSubviews() {}
    virtual void viewDidLayoutSubviews() {}
    virtual void didReceiveMemoryWarning() {}

    // The window the view is in (nullptr when it is in none).
    Window* window() const;

    // Touches no view took (in the view's coordinates).
    virtual void touchesBegan(Point p) { (void)p; }
    virtual void touchesMoved(Point p) { (void)p; }
    virtual void touchesEnded(Point p) { (void)p; }

    // ---- rotation and status bar (recorded; a desktop has neither) ----
    virtual bool shouldAutorotate() const { return true; }
    virtual unsigned supportedInterfaceOrientations() const { return OrientationAllButUpsideDown; }
    virtual int preferredStatusBarStyle() const { return 0; }
    virtual bool prefersStatusBarHidden() const { return false; }
    void setNeedsStatusBarAppearanceUpdate() { ++statusBarUpdates_; }
    int statusBarUpdateCount() const { return statusBarUpdates_; }

    // ---- title and navigation ----
    const std::string& title() const { return title_; }
    void setTitle(std::string title);
    NavigationItem& navigationItem() { return navigationItem_; }
    // The navigation controller this screen is in (not owning).
    NavigationController* navigationController() const;
    ViewController* parentViewController() const { return parent_; }

    // ---- presentation ----
    // How this screen shows when it is presented (FullScreen unless set).
    ModalPresentationStyle modalPresentationStyle() const { return presentationStyle_; }
    void setModalPresentationStyle(ModalPresentationStyle s) { presentationStyle_ = s; }
    // Shows `vc` over this screen's window content (sliding up over 0.3 s when animated): full
    // screen, or as a form sheet on a pad when `vc` asks for one. Ignored when this screen already
    // presents one.
    void presentViewController(std::shared_ptr<ViewController> vc, bool animated, std::function<void()> completion = {});
    // Dismisses what this screen presents; on a presented screen (or a screen inside a presented
    // navigation controller) with nothing presented, dismisses that presented screen.
    void dismissViewController(bool animated, std::function<void()> completion = {});
    const std::shared_ptr<ViewController>& presentedViewController() const { return presented_; }
    ViewController* presentingViewController() const { return presenting_; }
    bool isBeingPresented() const { return beingPresented_; }

    // ---- appearance machinery (window and containers) ----
    enum class Appearance { Disappeared, Appearing, Appeared, Disappearing };
    Appearance appearance() const { return appearance_; }
    // Delivers viewWill(Dis)Appear unless that would break the pairing rule.
    void beginAppearanceTransition(bool appearing, bool animated);
    // Delivers the matching viewDid... for the transition begun.
    void endAppearanceTransition();

    // Containers set these.
    void setParent(ViewController* parent) { parent_ = parent; }

protected:
    // Containers pass appearance on to the screen they show.
    virtual void forwardAppearance(bool begin, bool appearing, bool animated) {
        (void)begin, (void)appearing, (void)animated;
    }

private:
    friend class Window;
    void finishPresentation(std::function<void()> completion, bool animated);
    // Where a presented screen goes in a window of these bounds, and whether it leaves its
    // presenter in sight (a form sheet on a pad).
    Rect presentedFrame(const Rect& windowBounds) const;
    bool presentsAsSheet() const;
    std::shared_ptr<View> view_;
    ModalPresentationStyle presentationStyle_ = ModalPresentationStyle::FullScreen;
    // The dimmed layer under a form sheet (while this screen is presented as one).
    std::shared_ptr<View> dimmingView_;
    // Presented as a sheet (its presenter stays in sight and keeps its appeared state).
    bool presentedAsSheet_ = false;
    std::string title_;
    NavigationItem navigationItem_;
    ViewController* parent_ = nullptr;
    ViewController* presenting_ = nullptr;
    std::shared_ptr<ViewController> presented_;
    bool beingPresented_ = false;
    bool transitionAnimated_ = false;
    Appearance appearance_ = Appearance::Disappeared;
    int statusBarUpdates_ = 0;
};

}  // namespace ui
