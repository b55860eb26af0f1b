#pragma once
// OffsetChartViewController: "Offset Charts", the temperament offset chart (the bundle's
// "ZAVIRovidu_TemperamentOffest_Charts.pdf", or its sibling whose numbers use the locale's decimal
// separator: settings/offset_chart_files.h) fitted to the width, read again on every appearance.
// A chart that cannot be read is logged as "Error <description>" and the screen stays empty.
#include <memory>

#include "platform/ui/pdf_view.h"
#include "platform/ui/view_controller.h"

class OffsetChartViewController : public ui::ViewController {
  public:
    const char* className() const override { return "OffsetChartViewController"; }
    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;

    std::shared_ptr<ui::PDFView> webView;
    // How many times the chart was read (each appearance reads it).
    int loadCount() const { return loads_; }

  private:
    int loads_ = 0;
};
