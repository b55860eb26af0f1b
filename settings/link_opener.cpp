/*
 * Hands links and mail drafts to the desktop, or to a function installed in its place, and reports
 * failures in an alert. openURL and composeMail prepare the failure text first and both go through
 * open: a false result raises the alert at once, while a failure the desktop reports later raises
 * it from a callback. The installed opener and checker are shared by the whole process under one
 * mutex. canOpenURL is a separate query that open does not consult.
 */
#include "settings/link_opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <mutex>

#include "platform/foundation/log.h"
#include "platform/system/system_info.h"
#include "platform/ui/alert_view.h"
#include "platform/ui/link_text.h"
#include "platform/ui/text_services.h"

namespace {

std::mutex& openerMutex() {
    static std::mutex m;
    return m;
}

// An empty function means none is installed, and open then uses the platform's opener. Access it
// only with openerMutex held.
LinkOpener::Opener& currentOpener() {
    static LinkOpener::Opener opener;
    return opener;
}

LinkOpener::Opener& currentChecker() {
    static LinkOpener::Opener checker;
    return checker;
}

extern "C" char** environ;

// The desktop's handler for links of `scheme`, as xdg-mime names it (empty when none).
std::string schemeHandler(const std::string& scheme) {
    int fds[2];
    // Both pipe ends close on exec, so the child keeps only the copy that the dup2 action below
    // places on its standard output.
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // For the scheme "tel" the query is for "x-scheme-handler/tel".
    const std::string mime = "x-scheme-handler/" + scheme;
    char* argv[] = {const_cast<char*>("xdg-mime"), const_cast<char*>("query"), const_cast<char*>("default"),
                    const_cast<char*>(mime.c_str()), nullptr};
    pid_t pid = 0;
    // posix_spawnp returns the error number itself, so only 0 means that a child exists to read
    // from and wait for.
    const int rc = posix_spawnp(&pid, "xdg-mime", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed before reading; otherwise the pipe would not reach end
    // of file and the loop below would hang.
    close(fds[1]);
    std::string out;
    if (rc == 0) {
        char buf[256];
        ssize_t n;
        // Reading continues past the size limit, so the child is not blocked by a full pipe, but
        // the extra output is dropped. The size is checked before appending, so at most 4095 + 256
        // = 4351 bytes are kept. An interrupted read is retried.
        while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0 && out.size() < 4096) out.append(buf, static_cast<std::size_t>(n));
        int status = 0;
        // Reaps the child so that no zombie remains, retrying when a signal interrupts the wait.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Output from a failed or killed query is discarded, which the caller sees as no handler.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out.clear();
    }
    close(fds[0]);
    while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
    return out;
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

void LinkOpener::setCanOpenChecker(Opener checker) {
    std::lock_guard<std::mutex> lock(openerMutex());
    currentChecker() = std::move(checker);
}

bool LinkOpener::canOpenURL(const std::string& url) {
    Opener checker;
    {
        std::lock_guard<std::mutex> lock(openerMutex());
        // The checker is copied under the lock and called after its release, so it may itself call
        // the setters without deadlocking.
        checker = currentChecker();
    }
    if (checker) return checker(url);
    const auto colon = url.find(':');
    // A link without a colon, or with nothing before it, has no scheme and cannot be opened.
    if (colon == std::string::npos || colon == 0) return false;
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return false;
        c = static_cast<char>(std::tolower(u));
    }
    // These schemes are accepted without asking the desktop, so true does not prove that a handler
    // is installed. Other schemes start a process and block the caller until it ends.
    if (scheme == "http" || scheme == "https" || scheme == "mailto") return true;
    return !schemeHandler(scheme).empty();
}

bool LinkOpener::open(const std::string& url, const std::string& failure) {
    Opener opener;
    {
        std::lock_guard<std::mutex> lock(openerMutex());
        opener = currentOpener();
    }
    // The empty link is refused before either route, so an installed opener does not receive one.
    if (url.empty()) return false;
    // An installed opener gets no failure text; it reports failure by returning false, and the
    // caller shows the alert.
    if (opener) return opener(url);
    // The desktop's opener answers later; when it fails, the alert comes then.
    return platform::openURL(url, [failure] { showFailure(failure); });
}

bool LinkOpener::openURL(const std::string& url) {
    const std::string failure = linkFailureMessage(url);
    // True means only that the request was accepted; the desktop may still fail later, and open's
    // callback then shows the same message.
    if (open(url, failure)) return true;
    showFailure(failure);
    return false;
}

bool LinkOpener::composeMail(const MailDraft& mail) {
    std::string to;
    for (const auto& r : mail.toRecipients) to += (to.empty() ? "" : ", ") + r;
    const std::string failure = mailFailureMessage(to);
    if (open(mailtoURL(mail), failure)) return true;
    showFailure(failure);
    return false;
}

// Works on bytes, so a UTF-8 "é" becomes "%C3%A9". With lineBreaks set, a newline becomes the CR
// LF pair that mailto bodies use; without it, a plain "%0A".
std::string LinkOpener::percentEncode(const std::string& text, bool lineBreaks) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    // The unsigned type keeps bytes above 127 positive, so both hex indexes stay within 0 to 15.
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
        // The last '@' separates the domain; an earlier one belongs to the local part and is
        // encoded as "%40".
        const auto at = r.rfind('@');
        url += at == std::string::npos
                   ? percentEncode(r)
                   : percentEncode(r.substr(0, at)) + "@" + percentEncode(r.substr(at + 1));
    }
    // Both fields are written even when empty, so a draft without a subject gives
    // "?subject=&body=" followed by its body.
    url += "?subject=" + percentEncode(mail.subject);
    url += "&body=" + percentEncode(mail.body, true);
    return url;
}

std::string LinkOpener::failureTitle() {
    return ui::localized("Cannot Open");
}

std::string LinkOpener::linkFailureMessage(const std::string& url) {
    // Named as a person reads it; the link itself is opened as it is written.
    return ui::formatAt(ui::localized("No application on this computer could open %@."), {ui::readableLink(url)});
}

std::string LinkOpener::mailFailureMessage(const std::string& address) {
    // The address goes into the text so that the user can still write by other means; several
    // recipients arrive already joined with commas.
    return ui::formatAt(
        ui::localized("No mail application on this computer could be opened. You can write to %@."),
        {address});
}
