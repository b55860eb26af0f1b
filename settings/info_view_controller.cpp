/*
 * Fills one read-only screen from a text resource in the bundle. init runs the base class first,
 * then builds the text view, and each layout pass resizes it and clears right-hand bar buttons.
 */
#include "settings/info_view_controller.h"

#include "platform/foundation/bundle.h"
#include "platform/foundation/files.h"
#include "platform/foundation/log.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/text_services.h"

void InfoViewController::init() {
    RootViewController::init();
    doInit();
}

// A missing resource and a failed read end the same way: one log line and an empty string.
std::string InfoViewController::acknowledgementsText() {
    auto path = platform::Bundle::main().pathForResource("Acknowledgements", "txt");
    std::optional<std::string> text = path ? platform::readWholeFile(*path) : std::nullopt;
    if (!text) {
        platform::logLine("Acknowledgements text missing from the bundle");
        return {};
    }
    // The text is moved out explicitly, because dereferencing the optional would otherwise copy
    // it.
    return std::move(*text);
}

void InfoViewController::doInit() {
    setTitle(ui::localized("Acknowledgements"));
    ackTextView = ui::View::make<ui::TextView>(rootVCFrameSize());
    ackTextView->setText(acknowledgementsText());
    ackTextView->setBackgroundColor(ui::Color::rgb255(33, 33, 33));
    ackTextView->setTextColor(ui::Color::rgb255(164, 164, 164));
    ackTextView->setFont(ui::Font::systemFont(16));
    ackTextView->setName("acknowledgements");
    view()->addSubview(ackTextView);
}

void InfoViewController::viewDidLayoutSubviews() {
    RootViewController::viewDidLayoutSubviews();
    if (ackTextView) ackTextView->setFrame(view()->bounds());
    navigationItem().rightBarButtonItem = nullptr;
    if (auto* nav = navigationController()) {
        // The top screen of the stack may be a different controller, so its button is cleared as
        // well.
        if (auto* top = nav->topViewController()) top->navigationItem().rightBarButtonItem = nullptr;
        nav->navigationBar().setBarStyle(ui::BarStyle::Black);
        nav->updateBar();
    }
}
