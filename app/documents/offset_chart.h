#pragma once
// The temperament offset chart as a PDF, drawn from the parsed temperament catalogue.
#include <string>

#include "app/catalogue/temperament_generator.h"

namespace documents {

// Writes the chart to `path`; false with `error` set when the catalogue is empty or the file cannot
// be written.
bool writeOffsetChart(const catalogue::TemperamentCatalogue& cat, const std::string& path,
                      std::string* error);

// An offset as the chart prints it: one decimal, "+" above zero, U+2212 below, "0.0" for zero.
std::string formatCents(double cents);

}  // namespace documents
