#include "settings/info_view_controller.h"

#include <fstream>
#include <sstream>

#include "platform/foundation/bundle.h"
#include "platform/foundation/log.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/text_services.h"

void InfoViewController::init() {
    RootViewController::init();
    doInit();
}

std::string InfoViewController::acknowledgementsText() {
    auto path = platform::Bundle::main().pathForResource("Acknowledgements", "txt");
    std::ifstream in;
    if (path) in.open(*path, std::ios::binary);
    if (!in) {
        platform::logLine("Acknowledgements text missing from the bundle");
        return {};
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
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
        if (auto* top = nav->topViewController()) top->navigationItem().rightBarButtonItem = nullptr;
        nav->navigationBar().setBarStyle(ui::BarStyle::Black);
        nav->updateBar();
    }
}
