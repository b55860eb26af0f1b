#pragma once
// Links as a person reads them. A link is opened as it is written (percent-encoded), but an alert
// that names it shows it decoded: "sms:?body=Check out Dudir" rather than "sms:?body=Check%20out%20Dudir".
#include <string>

namespace ui {

// `url` with its percent-encoded UTF-8 decoded. "+" stays "+" (it is not a blank in these links);
// an encoded line break (%0D%0A or %0A) becomes a line break. What would mislead or could not be
// shown stays encoded as it was: a byte that is no part of valid UTF-8, any other control
// character, and invisible format characters (direction overrides, zero-width characters), so the
// text shown never hides or reorders what the link holds.
std::string readableLink(const std::string& url);

}  // namespace ui
