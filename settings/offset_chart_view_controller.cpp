/*
 * Makes one PDF view at load time, then fills it on each appearance: the decimal separator picks a
 * chart name, the bundle turns the name into a path and the view loads that file. A missing
 * resource and a failed load share one log line at the end.
 */
#include "settings/offset_chart_view_controller.h"

#include "platform/foundation/bundle.h"
#include "platform/foundation/log.h"
#include "platform/ui/device.h"
#include "platform/ui/text_services.h"
#include "settings/offset_chart_files.h"

void OffsetChartViewController::viewDidLoad() {
    ui::ViewController::viewDidLoad();
    webView = ui::View::make<ui::PDFView>(ui::mainScreenBounds());
    webView->setName("offsetchart");
    setView(webView);
    setTitle(ui::localized("Offset Charts"));
}

void OffsetChartViewController::viewDidAppear(bool animated) {
    ui::ViewController::viewDidAppear(animated);
    view();
    // Raised before the lookup, so failed reads count too.
    ++loads_;
    // The chart written with the decimal separator of the numbers on the other screens.
    const std::string name(offsetchart::chartForSeparator(ui::NumberFormatter().decimalSeparator()).name);
    auto path = platform::Bundle::main().pathForResource(name, "pdf");
    std::string error;
    if (!path) {
        error = std::string("The file \u201C") + name + ".pdf\u201D is not in the application's bundle.";
    } else if (webView->loadFile(*path, &error)) {
        return;
    }
    platform::logLine("Error " + error);
}
