#pragma once
// The temperament offset chart as a PDF, drawn from the parsed temperament catalogue.
#include <string>

#include "app/catalogue/temperament_generator.h"

namespace documents {

// Writes the chart to `path`, its offsets written with `separator`; false with `error` set when the
// catalogue is empty or the file cannot be written.
bool writeOffsetChart(const catalogue::TemperamentCatalogue& cat, const std::string& path, std::string* error,
                      const std::string& separator = ".");

// An offset as the chart prints it: one decimal after `separator`, "+" above zero, U+2212 below, "0.0"
// (with the separator) for zero.
std::string formatCents(double cents, const std::string& separator = ".");

}  // namespace documents
