#pragma once
// Facts about the machine and the running process, in place of the platform's device object and
// sysctl names, and opening links with the desktop's handler (xdg-open).
#include <functional>
#include <optional>
#include <string>

namespace platform {

// "hw.machine": the machine's hardware name (uname's machine field, e.g. "x86_64").
std::string hardwareModel();
// The system's name ("Linux").
std::string systemName();
// The system's version (uname's release, e.g. "6.1.0-18-amd64").
std::string systemVersion();
// The distribution's name as /etc/os-release (else /usr/lib/os-release) gives it in PRETTY_NAME,
// else NAME with VERSION ("Debian GNU/Linux 12 (bookworm)"); nothing when neither can be read.
std::optional<std::string> distributionName();
// The same from the text of an os-release file (shell-style assignments, values maybe quoted).
std::optional<std::string> distributionNameFromOsRelease(const std::string& text);
// "kern.osversion": the system's build (uname's version field); nothing when it cannot be read.
std::optional<std::string> systemBuild();

// Whether a debugger (any tracer) is attached to this process: the TracerPid of /proc/self/status.
// Nothing when that cannot be read.
std::optional<bool> debuggerAttached();

// The current locale's identifier, e.g. "en_US", from LC_ALL, LC_MESSAGES or LANG; "en_US" when unset or "C".
std::string localeIdentifier();

// The version number of the platform's foundation layer that the library compares against known
// releases (a value of the iOS 8 era on this platform). Settable for tests.
double foundationVersionNumber();
void setFoundationVersionNumberForTesting(std::optional<double> value);

// How long an opener may take to say that it failed. One still running then has started its
// handler (a browser it launched stays in the foreground until closed): that counts as opened.
inline constexpr double kURLOpenerSettleSeconds = 3.0;

// Opens a link (https:, mailto:, file:) with xdg-open, never waiting for it: the call returns as
// soon as the opener is started (false at once when it cannot be: no link, no such program). The
// opener's answer comes later: when it ends in failure within kURLOpenerSettleSeconds, `failed`
// runs on the main loop. The command can be replaced for tests.
bool openURL(const std::string& url, std::function<void()> failed = {});
void setURLOpenerForTesting(std::optional<std::string> program);

}  // namespace platform
