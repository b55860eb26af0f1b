#pragma once
// The temperament offset charts the bundle ships: one PDF for each decimal separator a locale may
// write, so that the chart's numbers read as every other number on the screens. The build draws
// each (app/documents) under the name given here; the chart screen shows the one of the locale.
// No dependencies: the build's document tool includes this too.
#include <string_view>

namespace offsetchart {

struct ChartFile {
    std::string_view separator;
    std::string_view name;  // a bundle resource of type "pdf"
};

// The point's chart keeps the name the chart always had.
inline constexpr ChartFile kChartFiles[] = {
    {".", "ZAVIRovidu_TemperamentOffest_Charts"},
    {",", "ZAVIRovidu_TemperamentOffest_Charts_decimal-comma"},
    {"\u066B", "ZAVIRovidu_TemperamentOffest_Charts_arabic-decimal-separator"},  // ps_AF
};

// The chart whose numbers are written with `separator`; the point's for a separator without one.
constexpr const ChartFile& chartForSeparator(std::string_view separator) {
    for (const ChartFile& f : kChartFiles)
        if (f.separator == separator) return f;
    return kChartFiles[0];
}

}  // namespace offsetchart
