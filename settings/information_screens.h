#pragma once
// The help and information screens as the rest of the application reaches them: the maker's
// addresses they use, and the hook that lets the mode chooser of the first launch present the
// instructions.
#include <memory>

#include "platform/ui/navigation_controller.h"

namespace information {

// The maker's online help page and support address.
inline constexpr const char* kOnlineHelpURL = "https://dudir.org/help/";
inline constexpr const char* kSupportAddress = "support@dudir.org";
// The store links of the maker's other applications, by row of "More by Brisel".
inline constexpr const char* kPhoneAppStoreURL = "https://dudir.org/apps/dudir";
inline constexpr const char* kPadAppStoreURL = "https://dudir.org/apps/dudir-hd";

// The instructions in a navigation controller of their own whose delegate is the instructions
// screen (which then shows its own "Done", closing only the instructions).
std::shared_ptr<ui::NavigationController> makeInstructionsNavigationController();

// Installs what the mode chooser of the first launch presents.
void installInformationScreens();

}  // namespace information
