#pragma once
// What the settings screens say about a number a person typed (concert A, a temperament offset).
#include <optional>
#include <string>

#include "platform/ui/text_services.h"

namespace typednumber {

// For a text that reads as no number at all, the message that names the decimal separator to use
// (in a locale that writes a point, "12,5" is no number, not a value out of range); nothing for a
// number or a blank text, which the screen's own range message answers.
std::optional<std::string> notANumberMessage(const ui::NumberFormatter& formatter, const std::string& text);

}  // namespace typednumber
