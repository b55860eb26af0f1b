#pragma once
// InstructionsViewController: "Instructions", the instructions picture at the top of a tall scroll
// view (the screen's width by the picture's height: the scrolling ends where the instructions do).
// Pushed from Help it shows the "Done" of the stack it is in; presented at the first launch it is
// its own navigation controller's delegate and adds its own "Done", which closes only the
// instructions.
#include <memory>

#include "platform/ui/image_view.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/scroll_view.h"
#include "screens/root_view_controller.h"

class InstructionsViewController : public RootViewController, public ui::NavigationControllerDelegate {
  public:
    const char* className() const override { return "InstructionsViewController"; }
    void init() override;
    // The scroll view keeps to the screen's view, so under a navigation bar the end of the picture
    // can still be scrolled into sight.
    void viewDidLayoutSubviews() override;

    // As its navigation controller's delegate: a new "Done" on the top screen, the black bar style.
    void willShowViewController(ui::NavigationController& nav, ui::ViewController& vc,
                                bool animated) override;
    // Dismisses the presented navigation controller.
    void doneTap();

    std::shared_ptr<ui::ScrollView> scrollView;
    // The picture (nullptr when the bundle has none).
    std::shared_ptr<ui::ImageView> topLayerImage;

  private:
    void doInit();
    void addScrollView();
    void addTopLayerImage();
};
