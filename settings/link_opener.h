#pragma once
// Opening links and writing mail from the settings and information screens. Links go to the
// desktop's handler (xdg-open); a mail becomes a "mailto:" link (RFC 6068) with its recipients,
// subject and body. Where nothing can open a link, an alert says so and names what could not be
// opened (the address, or the whole link), so the person can still use it by hand.
//
// The opener is replaceable: tests install one that records the links (or a real program through
// platform::setURLOpenerForTesting).
#include <functional>
#include <string>
#include <vector>

// A mail to compose: its recipients, subject and plain-text body.
struct MailDraft {
    std::vector<std::string> toRecipients;
    std::string subject;
    std::string body;
};

class LinkOpener {
  public:
    using Opener = std::function<bool(const std::string& url)>;

    // Replaces the opener; an empty one restores the desktop's handler.
    static void setOpener(Opener opener);
    // Replaces what canOpenURL asks; an empty one restores the desktop's answer.
    static void setCanOpenChecker(Opener checker);

    // Whether something here opens links of the URL's scheme: http, https and mailto always; any
    // other scheme when the desktop names a handler for it (xdg-mime, x-scheme-handler/<scheme>).
    static bool canOpenURL(const std::string& url);

    // Opens `url` without waiting for the desktop's handler; false when nothing could be started,
    // after putting up the alert that says so. A handler that fails afterwards puts up the same
    // alert then (platform::openURL).
    static bool openURL(const std::string& url);
    // Opens the mail as a "mailto:" link; false (with the alert) when nothing could open it, and
    // the alert later when the handler fails.
    static bool composeMail(const MailDraft& mail);

    // "mailto:" + the recipients (comma separated) + "?subject=...&body=...", every character
    // outside the unreserved set percent-encoded from its UTF-8 bytes (so line breaks become %0D%0A
    // as a mail body's line ends should, and nothing in the text can add a header).
    static std::string mailtoURL(const MailDraft& mail);
    // Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~; with `lineBreaks`, "\n" becomes "%0D%0A".
    static std::string percentEncode(const std::string& text, bool lineBreaks = false);

    // The alert's texts when a link (or a mail to `address`) could not be opened; the link is shown
    // decoded (ui::readableLink).
    static std::string failureTitle();
    static std::string linkFailureMessage(const std::string& url);
    static std::string mailFailureMessage(const std::string& address);

  private:
    // Opens `url`; `failure` is the alert's message should the desktop's handler fail later.
    static bool open(const std::string& url, const std::string& failure);
};
