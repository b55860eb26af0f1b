#pragma once
// The acknowledgements text, assembled from a manifest and the installed packages' copyright files.
#include <string>

namespace documents {

// Manifest lines ('#' starts a comment):
//   intro | <a line of the opening text>
//   library | <name shown> | <Debian package> | <"Files:" patterns, comma separated, or all> | <what it does>
//   licence | <title> | <absolute path of a licence text the notices name by reference>
//   closing | <a line of the closing text>
// `docRoot` is the folder holding <package>/copyright (/usr/share/doc). False with `error` naming the
// line, the library or the licence when the manifest is malformed, a copyright file or licence text is
// missing, or none of a copyright file's paragraphs covers the files named.
bool assembleAcknowledgements(const std::string& manifestText, const std::string& docRoot, std::string& out,
                              std::string* error);

}  // namespace documents
