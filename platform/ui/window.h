#pragma once
// Window: the one screen-sized surface. It shows its root controller's view, the screens presented
// over it, and alerts on top of everything; it dispatches the touch (the mouse) and keeps the first
// responder and the keyboard stand-in.
//
// A desktop has a real keyboard: while a field is edited the window posts the keyboard
// notifications with a band of height 0 and draws nothing over the screens. Tests and snapshots
// may give the band a height (setKeyboardHeight) to exercise how screens make room for it; the band
// is then drawn as a plain grey area. A field stops being the first responder when it leaves the
// window with its screen (a pop, a dismissal, a replaced root) or is hidden under a presented
// screen, and the hide notifications follow.
//
// Replacing the root runs the appearance order of the controllers (old will-disappear, new
// will-appear, swap, old did-disappear, new did-appear) and keeps the old root alive until the end
// of the current turn of the main loop: a root is often replaced from inside its own action.
//
// transition() stands in for the platform's view transition on the window: it draws the content as
// it is, runs the change at once, draws the new content, and shows a flip about the horizontal axis
// or a cross-dissolve from the first picture to the second over the duration. Touches are ignored
// while one runs.
#include <cairo.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/runloop/clock.h"
#include "platform/ui/geometry.h"
#include "platform/ui/image.h"
#include "platform/ui/view.h"

namespace ui {

class AlertView;
class ViewController;

// Transition options (the platform's values).
enum TransitionOption : unsigned {
    TransitionNone = 0,
    TransitionFlipFromLeft = 1u << 20,
    TransitionFlipFromRight = 2u << 20,
    TransitionCurlUp = 3u << 20,
    TransitionCurlDown = 4u << 20,
    TransitionCrossDissolve = 5u << 20,
    TransitionFlipFromTop = 6u << 20,
    TransitionFlipFromBottom = 7u << 20,
};

// Keyboard notifications; their user info has "UIKeyboardFrameBeginUserInfoKey" and
// "UIKeyboardFrameEndUserInfoKey" as [x, y, width, height] in window points.
inline constexpr const char* kKeyboardWillShowNotification = "UIKeyboardWillShowNotification";
inline constexpr const char* kKeyboardDidShowNotification = "UIKeyboardDidShowNotification";
inline constexpr const char* kKeyboardWillHideNotification = "UIKeyboardWillHideNotification";
inline constexpr const char* kKeyboardDidHideNotification = "UIKeyboardDidHideNotification";

class Window {
public:
    explicit Window(const Rect& bounds);
    Window();  // as large as the main screen
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // The window alerts and "the application's window" mean; the last one made key.
    static Window* keyWindow();
    void makeKeyAndVisible();
    // The window whose content holds `view` (nullptr when none).
    static Window* windowForView(const View* view);

    const Rect& bounds() const { return bounds_; }
    // The view that holds the root's view and the presented screens' views.
    View& contentView() { return *content_; }

    const std::shared_ptr<ViewController>& rootViewController() const { return root_; }
    void setRootViewController(std::shared_ptr<ViewController> vc);
    // The front-most screen: the last one presented over the root, or the root.
    ViewController* topViewController() const;

    // ---- transitions ----
    void transition(double duration, unsigned options, const std::function<void()>& changes,
                    std::function<void(bool finished)> completion = {});
    bool isTransitioning() const { return transition_.has_value(); }
    // When the running transition ends (for whoever draws the screen).
    std::optional<platform::Nanos> transitionEnd() const;

    // ---- touches (window points) ----
    // False when the touch is ignored (a transition runs, or nothing takes it).
    bool touchDown(Point p);
    void touchMove(Point p);
    void touchUp(Point p);
    bool tap(Point p);
    // A mouse wheel turned over `p`: the innermost scrolling view under the point (that can scroll)
    // moves its content by `dy` points (positive shows what lies further down). False when no
    // scrolling view is under the point.
    bool scrollWheel(Point p, double dy);
    // Taps the middle of the visible view named `name`; false when there is none or it is hidden.
    bool tapView(const std::string& name);
    // The visible view named `name` in the front-most content (alerts first).
    View* findView(const std::string& name);

    // ---- alerts: one shows at a time, the newest on top; dismissing shows the one below ----
    void showAlert(std::shared_ptr<AlertView> alert);
    AlertView* currentAlert() const;
    std::size_t alertCount() const { return alerts_.size(); }
    // Dismisses the front alert as if its button `index` was tapped (-1: the cancel button).
    bool dismissAlert(int index = -1);
    void removeAlert(AlertView* alert);

    // ---- first responder and the keyboard stand-in ----
    View* firstResponder() const { return firstResponder_.get(); }
    // Makes `view` the first responder (when it can be); the keyboard shows if it was not up.
    bool makeFirstResponder(View* view);
    // The first responder resigns (it is told through its own resign hook); the keyboard hides.
    void resignFirstResponder();
    // `view` is leaving the window (or is hidden under a presented screen): a first responder that
    // is `view` or inside it resigns, in whichever window holds it. Cheap when there is none.
    static void viewLeavingWindow(View* view);
    // Whether the keyboard was shown for a first responder and not hidden since (with a band of
    // height 0 in a window nothing of it is drawn).
    bool isKeyboardVisible() const { return keyboardUp_; }
    // The band's height in points that the notifications carry and the window draws; 0 (the
    // default: a desktop keyboard takes no room on the screen) draws nothing.
    double keyboardHeight() const { return keyboardHeight_; }
    void setKeyboardHeight(double h) { keyboardHeight_ = std::max(0.0, h); }
    // The height of the device class's on-screen keyboard (352 points on a pad, 162 on a phone),
    // for tests and snapshots that exercise a band of that size.
    static double deviceKeyboardHeight();
    Rect keyboardFrame() const;
    // How far the content holding the first responder is raised to keep it above the keyboard
    // (0: nothing is raised).
    double contentRaise() const { return raised_.expired() ? 0 : raisedBy_; }
    // Text typed or keys pressed while a view is first responder.
    void insertText(const std::string& text);
    void pressKey(const std::string& key);  // "Backspace", "Return", "Left", "Right", "SelectAll"

    // ---- drawing ----
    // Draws what the window shows now (transition, content, alerts, keyboard band) in points.
    void render(cairo_t* cr);
    std::shared_ptr<Image> snapshot(double scale);
    bool writePNG(const std::filesystem::path& path, double scale, platform::Error* error = nullptr);
    // The tree: {"window": bounds, "transitioning", "root", "presented" [...], "alerts" [...],
    // "views": content tree, "alertViews": the alert layer's tree}.
    platform::Value dump();

    // Internal (presentation): the presented chain changed.
    void presentationChanged();

private:
    struct Transition {
        std::shared_ptr<Image> from, to;
        platform::Nanos start, duration;
        unsigned kind;
    };
    void layoutAlerts();
    void postKeyboard(bool show);
    // Keeps the first responder clear of the keyboard: when it is still covered after the keyboard
    // notifications were handled, the content of the controller's view that holds it goes up.
    void raiseFirstResponderAboveKeyboard();
    void lowerRaisedContent();
    Rect bounds_;
    std::shared_ptr<View> content_;
    std::shared_ptr<View> alertLayer_;
    std::shared_ptr<ViewController> root_;
    std::vector<std::shared_ptr<AlertView>> alerts_;
    std::optional<Transition> transition_;
    std::shared_ptr<View> touched_;
    std::shared_ptr<View> firstResponder_;
    bool keyboardUp_ = false;
    double keyboardHeight_ = 0;
    // The controller's view whose content was raised over the keyboard, and by how much.
    std::weak_ptr<View> raised_;
    double raisedBy_ = 0;
    std::uint64_t transitionSerial_ = 0;
};

// The platform's view transition, for a view in a window: runs on that window.
void transitionWithView(View* view, double duration, unsigned options, const std::function<void()>& changes,
                        std::function<void(bool finished)> completion = {});

}  // namespace ui
