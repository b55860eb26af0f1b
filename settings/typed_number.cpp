/*
 * Turns typed text that the formatter cannot parse into a localised message, and returns nothing
 * for blank or readable text.
 */
#include "settings/typed_number.h"

namespace typednumber {

std::optional<std::string> notANumberMessage(const ui::NumberFormatter& formatter, const std::string& text) {
    const bool blank = text.find_first_not_of(" \t") == std::string::npos;
    if (blank || formatter.parse(text)) return std::nullopt;
    return ui::formatAt(ui::localized("Not a number: use “%@” for decimals."),
                        {formatter.decimalSeparator()});
}

}  // namespace typednumber
