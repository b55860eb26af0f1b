/*
 * Shows one tall picture in a vertical scroll view. init builds the scroll view before the
 * picture, which is added to it and sets its content height. When the screen is a navigation
 * controller's delegate, it also supplies the button that closes it.
 */
#include "settings/instructions_view_controller.h"

#include "platform/foundation/bundle.h"
#include "platform/foundation/log.h"
#include "platform/ui/text_services.h"

void InstructionsViewController::init() {
    RootViewController::init();
    doInit();
}

void InstructionsViewController::doInit() {
    setTitle(ui::localized("Instructions"));
    // The scroll view has to exist first, because addTopLayerImage adds the picture to it without
    // checking for null.
    addScrollView();
    addTopLayerImage();
}

void InstructionsViewController::addScrollView() {
    const ui::Rect screen = rootVCFrameSize();
    scrollView = ui::View::make<ui::ScrollView>(screen);
    // As tall as the picture once it is in; without one there is nothing to scroll to.
    scrollView->setContentSize({screen.width(), 0});
    scrollView->setScrollEnabled(true);
    scrollView->setBackgroundColor(ui::Color::rgb255(55, 91, 118));
    scrollView->setName("instructions.scroll");
    view()->addSubview(scrollView);
}

void InstructionsViewController::addTopLayerImage() {
    auto path = platform::Bundle::main().pathForResource("Instructions@2x", "png");
    auto image = path ? ui::Image::fromFile(*path) : nullptr;
    if (!image) {
        platform::logLine("Instructions picture missing from the bundle");
        return;
    }
    topLayerImage = ui::View::make<ui::ImageView>(image);
    const ui::Size size = image->size();
    // Centres the picture across the screen: on a screen 400 wide, a picture 600 wide starts at
    // 200 - 300 = -100, losing 100 on each side.
    topLayerImage->setFrame(
        ui::Rect(rootVCFrameSize().width() / 2 - size.width / 2, 0, size.width, size.height));
    topLayerImage->setName("instructions.picture");
    scrollView->addSubview(topLayerImage);
    // The content is only as wide as the screen, so an overhanging picture does not add sideways
    // scrolling.
    scrollView->setContentSize({rootVCFrameSize().width(), size.height});
}

void InstructionsViewController::viewDidLayoutSubviews() {
    RootViewController::viewDidLayoutSubviews();
    // Only the visible frame follows the view; the content size stays as set when the picture was
    // loaded.
    if (scrollView) scrollView->setFrame(view()->bounds());
}

void InstructionsViewController::willShowViewController(ui::NavigationController& nav, ui::ViewController&,
                                                        bool) {
    // The button ends up in a screen's navigation item, so a strong capture could keep this screen
    // alive through its own button.
    std::weak_ptr<ViewController> weakSelf = shared_from_this();
    auto done = ui::BarButtonItem::make(ui::localized("Done"), ui::BarButtonItem::Style::Plain, [weakSelf] {
        if (auto self = std::static_pointer_cast<InstructionsViewController>(weakSelf.lock()))
            self->doneTap();
    });
    done->setTintColor(ui::Color::rgb255(139, 206, 232));
    if (auto* top = nav.topViewController()) top->navigationItem().rightBarButtonItem = done;
    nav.navigationBar().setBarStyle(ui::BarStyle::Black);
}

void InstructionsViewController::doneTap() {
    dismissViewController(true);
}
