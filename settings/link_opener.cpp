#include "settings/link_opener.h"

#include <mutex>

#include "platform/foundation/log.h"
#include "platform/system/system_info.h"
#include "platform/ui/alert_view.h"
#include "platform/ui/text_services.h"

namespace {

std::mutex& openerMutex() {
    static std::mutex m;
    return m;
}

LinkOpener::Opener& currentOpener() {
    static LinkOpener::Opener opener;
    return opener;
}

void showFailure(const std::string& message) {
    platform::logFormat("Could not open: %s", message.c_str());
    auto alert = ui::AlertView::make(LinkOpener::failureTitle(), message, ui::localized("OK"));
    alert->show();
}

}  // namespace

void LinkOpener::setOpener(Opener opener) {
    std::lock_guard<std::mutex> lock(openerMutex());
    currentOpener() = std::move(opener);
}

bool LinkOpener::open(const std::string& url) {
    Opener opener;
    {
        std::lock_guard<std::mutex> lock(openerMutex());
        opener = currentOpener();
    }
    if (url.empty()) return false;
    return opener ? opener(url) : platform::openURL(url);
}

bool LinkOpener::openURL(const std::string& url) {
    if (open(url)) return true;
    showFailure(linkFailureMessage(url));
    return false;
}

bool LinkOpener::composeMail(const MailDraft& mail) {
    if (open(mailtoURL(mail))) return true;
    std::string to;
    for (const auto& r : mail.toRecipients) to += (to.empty() ? "" : ", ") + r;
    showFailure(mailFailureMessage(to));
    return false;
}

std::string LinkOpener::percentEncode(const std::string& text, bool lineBreaks) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else if (c == '\n' && lineBreaks) {
            out += "%0D%0A";
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string LinkOpener::mailtoURL(const MailDraft& mail) {
    std::string url = "mailto:";
    for (std::size_t i = 0; i < mail.toRecipients.size(); ++i) {
        if (i) url += ',';
        // The address keeps its '@'; everything else that is not plain is encoded.
        const auto& r = mail.toRecipients[i];
        const auto at = r.rfind('@');
        url += at == std::string::npos
                   ? percentEncode(r)
                   : percentEncode(r.substr(0, at)) + "@" + percentEncode(r.substr(at + 1));
    }
    url += "?subject=" + percentEncode(mail.subject);
    url += "&body=" + percentEncode(mail.body, true);
    return url;
}

std::string LinkOpener::failureTitle() {
    return ui::localized("Cannot Open");
}

std::string LinkOpener::linkFailureMessage(const std::string& url) {
    return ui::formatAt(ui::localized("No application on this computer could open %@."), {url});
}

std::string LinkOpener::mailFailureMessage(const std::string& address) {
    return ui::formatAt(
        ui::localized("No mail application on this computer could be opened. You can write to %@."),
        {address});
}
