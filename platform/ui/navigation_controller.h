#pragma once
// NavigationController: a stack of screens under a navigation bar (44 points, opaque; the screens'
// views sit below it). Push and pop slide (0.35 s) when animated. The delegate (held weakly) is told
// before and after a screen is shown, with the stack already updated when it is told:
//   old viewWillDisappear, new viewWillAppear, delegate willShow, layout, (slide),
//   old viewDidDisappear, new viewDidAppear, delegate didShow.
// The same is told for the top screen when the navigation controller itself appears.
// Every navigation controller answers landscape only, like the screens.
//
// The bars read the process-wide appearance (bar tint, title colour, tint, bar-button title colour)
// when they draw; a bar's own settings win over it.
#include <memory>
#include <optional>
#include <vector>

#include "platform/ui/control.h"
#include "platform/ui/label.h"
#include "platform/ui/view_controller.h"

namespace ui {

class NavigationController;

struct NavigationBarAppearance {
    std::optional<Color> barTintColor;
    std::optional<Color> titleTextColor;
    std::optional<Color> tintColor;
    static NavigationBarAppearance& shared();
};

struct BarButtonItemAppearance {
    std::optional<Color> titleColor;  // normal state, inside navigation bars
    static BarButtonItemAppearance& shared();
};

class NavigationControllerDelegate {
public:
    virtual ~NavigationControllerDelegate() = default;
    virtual void willShowViewController(NavigationController& nav, ViewController& vc, bool animated) {
        (void)nav, (void)vc, (void)animated;
    }
    virtual void didShowViewController(NavigationController& nav, ViewController& vc, bool animated) {
        (void)nav, (void)vc, (void)animated;
    }
};

enum class BarStyle { Default = 0, Black = 1 };

class NavigationBar : public View {
public:
    static constexpr double kHeight = 44;
    explicit NavigationBar(const Rect& frame);
    const char* className() const override { return "NavigationBar"; }

    BarStyle barStyle() const { return style_; }
    void setBarStyle(BarStyle s);
    std::optional<Color> barTintColor() const { return barTint_; }
    void setBarTintColor(const Color& c);
    void setTintColor(const Color& c);
    // What the bar uses now (its own setting, else the appearance, else the style's).
    Color effectiveBarTint() const;
    Color effectiveTitleColor() const;
    Color effectiveItemColor(const BarButtonItem* item) const;

    // Shows the item of the top screen; `backTitle` is the back button's text (none: no back button).
    void setItems(const NavigationItem& top, std::optional<std::string> backTitle, std::function<void()> back);
    const std::string& title() const { return title_->text(); }
    Button* leftButton() const { return left_.get(); }
    Button* rightButton() const { return right_.get(); }
    Button* backButton() const { return back_.get(); }

    void drawContent(cairo_t* cr) override;

private:
    std::shared_ptr<Button> makeButton(const std::string& title, const BarButtonItem* item, const char* name);
    void restyle();
    void layOutTitle();
    BarStyle style_ = BarStyle::Default;
    std::optional<Color> barTint_, tint_;
    std::shared_ptr<Label> title_;
    std::shared_ptr<Button> left_, right_, back_;
    std::shared_ptr<BarButtonItem> leftItem_, rightItem_;
};

class NavigationController : public ViewController {
public:
    explicit NavigationController(std::shared_ptr<ViewController> root);
    ~NavigationController() override;
    const char* className() const override { return "NavigationController"; }
    void init() override;
    void loadView() override;
    // A view given another size than the screen's (a form sheet) takes the bar, the content area
    // and the top screen's view along, and the top screen lays itself out again.
    void viewWillLayoutSubviews() override;

    void pushViewController(std::shared_ptr<ViewController> vc, bool animated);
    // The popped screen (kept alive to the end of this turn at least); nullptr at the root.
    std::shared_ptr<ViewController> popViewController(bool animated);
    void popToRootViewController(bool animated);
    ViewController* topViewController() const { return stack_.empty() ? nullptr : stack_.back().get(); }
    const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return stack_; }

    std::shared_ptr<NavigationControllerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<NavigationControllerDelegate> d) { delegate_ = std::move(d); }

    NavigationBar& navigationBar();
    // Rebuilds the bar from the top screen's navigation item.
    void updateBar();
    // The area below the bar where screens show.
    Rect contentFrame() const;

    bool shouldAutorotate() const override { return true; }
    unsigned supportedInterfaceOrientations() const override { return OrientationLandscape; }

    bool isAnimating() const { return animating_; }

protected:
    void forwardAppearance(bool begin, bool appearing, bool animated) override;

private:
    bool onScreen() const;
    void show(const std::shared_ptr<ViewController>& from, const std::shared_ptr<ViewController>& to, bool push,
              bool animated);
    std::vector<std::shared_ptr<ViewController>> stack_;
    std::weak_ptr<NavigationControllerDelegate> delegate_;
    std::shared_ptr<NavigationBar> bar_;
    std::shared_ptr<View> container_;
    bool animating_ = false;
    Size laidOutSize_;
};

}  // namespace ui
