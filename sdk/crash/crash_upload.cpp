// The crash manager's upload of pending reports (the crash record, its multipart body, the post
// and the answer) and the substitute report written for a run that was ended from outside.
#include <unistd.h>

#include <cstring>

#include "platform/foundation/bundle.h"
#include "platform/foundation/files.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/user_defaults.h"
#include "platform/runloop/main_loop.h"
#include "platform/system/system_info.h"
#include "sdk/core/logger.h"
#include "sdk/core/sdk_manager.h"
#include "sdk/crash/crash_manager.h"
#include "sdk/crash/crash_report_text_formatter.h"

namespace fs = std::filesystem;

namespace sdk {

namespace {

// Marks a substitute report written by createCrashReportForAppKill. The name alone decides how
// crashXMLForFile decodes a file, so writer and reader must share this constant.
constexpr const char* kFakeExtension = ".fake";

// The size check comes first because the subtraction is unsigned: for a name shorter than the
// suffix it would wrap round to a huge position and compare() would throw.
bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Gives the base name that a report's metadata, keychain entries and attachment are stored under:
// "712345678.fake" becomes "712345678", and a name without the extension comes back unchanged.
std::string withoutFake(const std::string& name) {
    return endsWith(name, kFakeExtension) ? name.substr(0, name.size() - std::strlen(kFakeExtension)) : name;
}

// A key that is absent or holds something other than text gives an empty string, so the XML then
// carries an empty element instead of failing.
std::string infoString(const char* key) {
    platform::Value v = platform::Bundle::main().objectForInfoDictionaryKey(key);
    return v.isText() ? v.text() : std::string();
}

platform::Error uploadError(long code, std::string text) {
    return platform::Error(kRVZCrashReporterErrorDomain, code, std::move(text));
}

}  // namespace

// Reads an optional companion of a report, and every failure ends in nullopt so that the report
// itself can still go out. A missing file is normal and is not logged. One over the limit is moved
// aside, which also keeps it from being met again under this name; other failures leave the file
// untouched.
std::optional<std::string> rvz_readReportSideFile(const fs::path& path, std::uint64_t limit) {
    platform::Error error;
    platform::DataFile file = platform::readDataFile(path, limit, &error);
    switch (file.state) {
        case platform::DataFileState::Read:
            return std::move(file.bytes);
        case platform::DataFileState::Missing:
            break;
        case platform::DataFileState::TooLarge: {
            platform::Error moveError;
            auto aside = platform::keepAside(path, ".too-large", &moveError);
            RVZ_LOG_ERROR(
                "ERROR: %s; kept aside unread as %s, the report is sent without it", error.text.c_str(),
                aside ? aside->c_str() : ("nothing, it could not be moved: " + moveError.text).c_str());
            // Old files are pruned only after a new one was really moved aside, since only then
            // has the number of kept files grown.
            if (aside)
                platform::dropOldestKeptAside(path.parent_path(), ".too-large", kRVZMaxKeptAsideCrashReports);
            break;
        }
        default:
            if (platform::firstNoticeOf(path.string()))
                RVZ_LOG_ERROR("ERROR: %s; left as it is, the report is sent without it", error.text.c_str());
            break;
    }
    return std::nullopt;
}

// Makes text fit for an XML document, either as element content (cdata false, the five special
// characters become entities) or for the inside of a CDATA section (cdata true, where entities
// would be taken literally and only the closing mark needs care). Both modes replace control
// characters and malformed UTF-8, because one such character would make the whole document
// unparsable.
std::string rvz_xmlText(const std::string& text, bool cdata) {
    std::string out;
    out.reserve(text.size());
    // U+FFFD, the Unicode replacement character, in its three UTF-8 bytes.
    const std::string replacement = "\xEF\xBF\xBD";
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                out += replacement;
            } else if (cdata) {
                // "]]>" would end the section early, so it is split over two sections: "a]]>b"
                // becomes "a]]]]><![CDATA[>b". The first section ends after "a]]" and the second
                // starts with ">", so a parser joins them to the original text.
                if (text.compare(i, 3, "]]>") == 0) {
                    out += "]]]]><![CDATA[>";
                    i += 3;
                    continue;
                }
                out += static_cast<char>(c);
            } else if (c == '&') {
                out += "&amp;";
            } else if (c == '<') {
                out += "&lt;";
            } else if (c == '>') {
                out += "&gt;";
            } else if (c == '"') {
                out += "&quot;";
            } else if (c == '\'') {
                out += "&apos;";
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // A well-formed UTF-8 sequence of a character XML allows is kept; anything else is one
        // replacement character per byte.
        std::size_t n = c >= 0xc2 && c < 0xe0 ? 2 : c >= 0xe0 && c < 0xf0 ? 3 : c >= 0xf0 && c < 0xf5 ? 4 : 0;
        // The length test keeps the loop below from reading past the end when the text is cut off
        // inside a character. A byte that cannot start a sequence has n == 0 and fails here too.
        bool ok = n > 0 && i + n <= text.size();
        // The lead byte gives its low bits and each following byte adds six. For E2 82 AC that is
        // 0x2, then 0x82, then 0x20AC, the euro sign.
        uint32_t cp = n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
        for (std::size_t k = 1; ok && k < n; ++k) {
            unsigned char d = static_cast<unsigned char>(text[i + k]);
            ok = (d & 0xc0) == 0x80;
            cp = (cp << 6) | (d & 0x3f);
        }
        // Correct bit patterns are not enough: this refuses values written longer than needed,
        // surrogates, values above 0x10FFFF and the two noncharacters XML forbids. E0 80 80, for
        // example, decodes to 0, which is below 0x800 for three bytes, and comes out as three
        // replacement characters.
        ok = ok && !(n == 3 && cp < 0x800) && !(n == 4 && cp < 0x10000) && cp <= 0x10ffff &&
             !(cp >= 0xd800 && cp < 0xe000) && cp != 0xfffe && cp != 0xffff;
        if (ok) {
            out.append(text, i, n);
            i += n;
        } else {
            out += replacement;
            // Moves on by one byte, not by the expected length, so a valid character right after a
            // broken lead byte is still recognised.
            ++i;
        }
    }
    return out;
}

// Returns finished markup, with each value already escaped. crashXMLForFile therefore inserts it
// as it stands; escaping it again would turn the uuid elements into plain text.
std::string RVZCrashManager::extractAppUUIDs(const RCCrashReport& report) const {
    std::string out;
    for (const auto& image : RVZCrashReportTextFormatter::arrayOfAppUUIDsForCrashReport(report)) {
        out += "<uuid type=\"" + rvz_xmlText(image.type, false) + "\" arch=\"" + rvz_xmlText(image.arch, false) +
               "\">" + rvz_xmlText(image.uuid, false) + "</uuid>";
    }
    return out;
}

// Turns one report file into the XML document to post. A substitute report is read back from its
// property list, a real one is decoded and formatted as text; both fill the same set of strings,
// to which the user data and description are added. On failure it returns nullopt, with the reason
// in why, which sendNextCrashReport uses to choose what happens to the file.
std::optional<std::string> RVZCrashManager::crashXMLForFile(
    const std::string& path, std::shared_ptr<RVZCrashAttachment>* attachmentOut, RVZUnsendableReport* why) {
    // Callers may pass no why; pointing it at a local spares the code below a null check at each
    // assignment.
    RVZUnsendableReport ignored;
    if (!why) why = &ignored;
    *why = RVZUnsendableReport::None;
    platform::Error readError;
    platform::DataFile file = platform::readDataFile(path, kRVZCrashReportMaxFileBytes, &readError);
    if (!file || file.bytes.empty()) {
        *why = file.state == platform::DataFileState::TooLarge   ? RVZUnsendableReport::TooLarge
               : file.state == platform::DataFileState::NotAFile ? RVZUnsendableReport::NotAFile
                                                                 : RVZUnsendableReport::Damaged;
        // An empty file was read without an error, so the log line needs a text of its own. It
        // counts as Damaged, since it is neither too large nor something other than a file.
        if (file.state == platform::DataFileState::Read) readError.text = "it is empty";
        RVZ_LOG_WARNING("WARNING: Could not read crash report %s: %s", path.c_str(), readError.text.c_str());
        return std::nullopt;
    }
    const std::optional<std::string> bytes = std::move(file.bytes);
    const std::string filename = fs::path(path).filename().string();
    const std::string reportName = withoutFake(filename);
    const bool fake = reportName != filename;

    std::string log, crashUUID, bundleIdentifier, marketingVersion, version, osVersion, deviceModel, appUUIDs;
    platform::Error parseError;
    bool parsed = false;
    if (fake) {
        std::optional<platform::Value> root = platform::plistFromBytes(*bytes, &parseError);
        // The log text is the one entry a substitute report must have. The others fall back to an
        // empty string, so a list without a marketing version, which the writer may leave out, is
        // still sent.
        if (root && root->isMap() && (*root)[kRVZFakeCrashAppString].isText()) {
            const platform::Value& r = *root;
            log = r[kRVZFakeCrashAppString].text();
            auto text = [&r](const char* key) { return r[key].isText() ? r[key].text() : std::string(); };
            crashUUID = text(kRVZFakeCrashUUID);
            bundleIdentifier = text(kRVZFakeCrashAppBundleIdentifier);
            marketingVersion = text(kRVZFakeCrashAppMarketingVersion);
            version = text(kRVZFakeCrashAppVersion);
            osVersion = text(kRVZFakeCrashOSVersion);
            deviceModel = text(kRVZFakeCrashDeviceModel);
            appUUIDs = text(kRVZFakeCrashAppBinaryUUID);
            parsed = true;
        }
    } else if (auto report = RCCrashReport::initWithData(*bytes, &parseError)) {
        const std::string installString = rvz_anonymousInstallId(false);
        log = RVZCrashReportTextFormatter::stringValueForCrashReport(*report, installString);
        if (report->uuidRef()) crashUUID = RVZCrashReportTextFormatter::uuidString(*report->uuidRef());
        bundleIdentifier = report->applicationInfo().applicationIdentifier();
        marketingVersion = report->applicationInfo().applicationMarketingVersion().value_or("");
        version = report->applicationInfo().applicationVersion();
        osVersion = report->systemInfo().operatingSystemVersion();
        deviceModel = getDevicePlatform();
        appUUIDs = extractAppUUIDs(*report);
        parsed = true;
    }
    if (!parsed) {
        // The parser leaves no error text when the bytes decode to a valid property list of the
        // wrong shape, hence the substitute wording.
        RVZ_LOG_WARNING("WARNING: Could not parse crash report %s: %s", path.c_str(),
                        parseError.text.empty() ? "not a crash report" : parseError.text.c_str());
        *why = RVZUnsendableReport::Damaged;
        return std::nullopt;
    }

    std::string userID, userName, userEmail, applicationLog, description;
    std::shared_ptr<RVZCrashAttachment> attachment;
    // Looked up under the base name, because createCrashReportForAppKill stores the metadata
    // without the extension: "712345678.fake" belongs to "712345678.meta".
    const fs::path metaFile = crashesDir_ / (reportName + ".meta");
    // The presence of this file decides whether user values, description and attachment are looked
    // up at all. Its content matters only for the application log: if it cannot be read or
    // decoded, the other values are still collected.
    if (platform::lookAt(metaFile)) {
        if (auto meta = rvz_readReportSideFile(metaFile, kRVZCrashMetaMaxFileBytes)) {
            if (auto root = platform::plistFromBytes(*meta); root && root->isMap()) {
                const platform::Value& logValue = (*root)[kRVZCrashMetaApplicationLog];
                if (logValue.isText()) applicationLog = logValue.text();
            }
        }
        // These three are kept in the keychain, not in the metadata file, under keys that start
        // with the report's base name. A missing entry leaves the element empty.
        userName = stringValueFromKeychainForKey(reportName + "." + kRVZCrashMetaUserName).value_or("");
        userEmail = stringValueFromKeychainForKey(reportName + "." + kRVZCrashMetaUserEmail).value_or("");
        userID = stringValueFromKeychainForKey(reportName + "." + kRVZCrashMetaUserID).value_or("");
        description =
            rvz_readReportSideFile(crashesDir_ / (filename + ".desc"), kRVZCrashDescriptionMaxFileBytes).value_or("");
        attachment = attachmentForCrashReport(fs::path(path).parent_path() / reportName);
    } else {
        RVZ_LOG_ERROR("ERROR: Reading crash meta data. %s",
                      parseError.domain.empty() ? "(null)" : parseError.description().c_str());
    }
    // The application log has no element of its own and travels at the end of the description. A
    // description "Froze" with the log "x" is sent as "Froze", a blank line, "Log:" and "x".
    if (!applicationLog.empty())
        description = description.empty() ? "Log:\n" + applicationLog : description + "\n\nLog:\n" + applicationLog;

    // t is for values placed directly between tags, c for those inside a CDATA section. Swapping
    // them would either show entities in the log or let a "<" break the document.
    auto t = [](const std::string& s) { return rvz_xmlText(s, false); };
    auto c = [](const std::string& s) { return rvz_xmlText(s, true); };
    std::string xml = "<crashes><crash><applicationname><![CDATA[" + c(infoString("CFBundleExecutable")) +
                      "]]></applicationname><uuids>" + appUUIDs + "</uuids><bundleidentifier>" + t(bundleIdentifier) +
                      "</bundleidentifier><systemversion>" + t(osVersion) + "</systemversion><platform>" +
                      t(deviceModel) + "</platform><senderversion>" + t(infoString("CFBundleVersion")) +
                      "</senderversion><versionstring>" + t(marketingVersion) + "</versionstring><version>" +
                      t(version) + "</version><uuid>" + t(crashUUID) + "</uuid><log><![CDATA[" + c(log) +
                      "]]></log><userid>" + t(userID) + "</userid><username>" + t(userName) +
                      "</username><contact>" + t(userEmail) + "</contact><installstring>" +
                      t(rvz_anonymousInstallId(false)) + "</installstring><description><![CDATA[" + c(description) +
                      "]]></description></crash></crashes>";
    // Written only on success, so after nullopt the caller's pointer is as it was.
    if (attachmentOut) *attachmentOut = attachment;
    return xml;
}

// Posts the first report in the list that can be turned into XML, then returns;
// processUploadResultWithFilename calls it again once that one is delivered. Reports that cannot
// be sent are skipped in the loop. The mutex is held only to look at the list and flags: it is not
// recursive, and sendCrashReportWithFilename takes it again.
void RVZCrashManager::sendNextCrashReport() {
    for (;;) {
        std::string path;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // One report at a time: the answer of the one on its way goes on with the next.
            if (uploadInFlight_) return;
            if (crashFiles_.empty()) {
                // The end of the chain: with the list empty the flag is lowered here, since no
                // further answer will come to do it.
                sendingInProgress_ = false;
                return;
            }
            path = crashFiles_.front();
        }
        std::shared_ptr<RVZCrashAttachment> attachment;
        RVZUnsendableReport why = RVZUnsendableReport::None;
        std::optional<std::string> xml = crashXMLForFile(path, &attachment, &why);
        if (!xml) {
            // Unreadable, empty, undecodable or too large: it can never be sent, and it must not
            // hold back the reports behind it. It is kept aside, not deleted; what is not a file
            // at all (a link, say) is left where it is.
            if (why == RVZUnsendableReport::NotAFile) {
                std::lock_guard<std::mutex> lock(mutex_);
                // A skipped path must leave the list, or the next pass would take the same front
                // entry again and the loop would not end.
                std::erase(crashFiles_, path);
            } else {
                setAsideUnsendableReport(
                    path, why == RVZUnsendableReport::TooLarge ? ".too-large" : ".damaged",
                    why == RVZUnsendableReport::TooLarge ? "it is too large" : "it is damaged or unreadable");
            }
            continue;
        }
        RVZ_LOG_INFO("INFO: Sending crash reports:\n%s", xml->c_str());
        sendCrashReportWithFilename(path, *xml, attachment);
        return;
    }
}

// Finds a separator that occurs nowhere in what is posted, since a receiver would cut a part short
// at the first match. The fixed boundary is used when it can be; otherwise a fresh UUID is
// appended to it until nothing matches.
std::string RVZCrashManager::boundaryForUpload(const std::string& xml,
                                               const std::shared_ptr<RVZCrashAttachment>& attachment) {
    auto contained = [&](const std::string& boundary) {
        if (xml.find(boundary) != std::string::npos) return true;
        if (!attachment) return false;
        // The file name and content type count as well, because they are written into the body
        // along with the data.
        return attachment->filename.find(boundary) != std::string::npos ||
               attachment->contentType.find(boundary) != std::string::npos ||
               (attachment->sdkAttachmentData && attachment->sdkAttachmentData->find(boundary) != std::string::npos);
    };
    std::string boundary = kRVZMultipartBoundary;
    while (contained(boundary)) {
        std::string uuid = rvz_newUUIDString();
        std::erase(uuid, '-');
        boundary = std::string(kRVZMultipartBoundary) + uuid;
    }
    return boundary;
}

// Builds the multipart body: three fixed fields, the XML as a file part, then the attachment if it
// has data. The boundary must be the one given to requestWithBoundary, since the receiver learns
// it from that header.
std::string RVZCrashManager::postBodyWithXML(const std::string& xml,
                                             const std::shared_ptr<RVZCrashAttachment>& attachment,
                                             const std::string& boundary) {
    std::string body;
    body += RVZRedodoVizClient::dataWithPostValue("DodaruVAR", "sdk", boundary);
    body += RVZRedodoVizClient::dataWithPostValue("4.1.4", "sdk_version", boundary);
    body += RVZRedodoVizClient::dataWithPostValue("no", "feedbackEnabled", boundary);
    body += RVZRedodoVizClient::dataWithPostValue(xml, "xml", "text/xml", boundary, std::string("crash.xml"));
    // An attachment object without data adds no part, and one without a file name gets a default
    // name.
    if (attachment && attachment->sdkAttachmentData) {
        body += RVZRedodoVizClient::dataWithPostValue(
            *attachment->sdkAttachmentData, "attachment0", attachment->contentType, boundary,
            attachment->filename.empty() ? std::string("Attachment_0") : attachment->filename);
    }
    // Each part already ends in CR LF: the closing line follows directly, so the last part's
    // content arrives exactly as given.
    body += "--" + boundary + "--\r\n";
    return body;
}

platform::HttpRequest RVZCrashManager::requestWithBoundary(const std::string& boundary) const {
    // Without a client there is no base to build on, so an empty request is returned;
    // sendCrashReportWithFilename checks for the client before it gets this far.
    if (!client_) return platform::HttpRequest{};
    platform::HttpRequest request =
        client_->requestWithMethod("POST", "api/2/apps/" + encodedAppIdentifier() + "/crashes", std::nullopt);
    request.setHeader("User-Agent", "DodaruVAR/iOS");
    // Asked for through the HTTP layer, which then also inflates the answer a service gzips.
    request.acceptEncoding = "gzip";
    request.setHeader("Content-type", "multipart/form-data; boundary=" + boundary);
    rvz_prepareUploadRequest(request);
    return request;
}

void RVZCrashManager::sendCrashReportWithFilename(const std::string& path, const std::string& xml,
                                                  const std::shared_ptr<RVZCrashAttachment>& attachment) {
    if (!client_) {
        // Nowhere to send to: the report stays for a later start.
        RVZ_LOG_ERROR("ERROR: No HTTP client to send crash reports with.");
        std::lock_guard<std::mutex> lock(mutex_);
        sendingInProgress_ = false;
        return;
    }
    // Chosen once and used for both header and body, which must agree.
    const std::string boundary = boundaryForUpload(xml, attachment);
    platform::HttpRequest request = requestWithBoundary(boundary);
    request.body = postBodyWithXML(xml, attachment, boundary);
    {
        // Both flags go up before the operation is queued, so that an answer arriving at once
        // lowers uploadInFlight_ after it was raised and not before. Otherwise it could stay
        // raised and block the later reports.
        std::lock_guard<std::mutex> lock(mutex_);
        uploadInFlight_ = true;
        sendingInProgress_ = true;
    }
    // The operation may outlive the manager. The callback holds only a weak pointer to alive_ and
    // returns before touching this once that has expired.
    std::weak_ptr<int> alive = alive_;
    auto operation = client_->operationWithURLRequest(
        std::move(request), [this, alive, path](RVZHTTPOperation& op, const std::optional<std::string>& data,
                                                const std::optional<platform::Error>& error) {
            if (!alive.lock()) return;
            processUploadResultWithFilename(path, data, op.statusCode(), error,
                                            rvz_redirectTargetForLog(op.response()));
        });
    client_->enqeueHTTPOperation(operation);
    if (auto delegate = crashDelegate()) delegate->crashManagerWillSendCrashReport(*this);
    RVZ_LOG_INFO("INFO: Sending crash reports started.");
}

// Judges the answer on the main loop and settles both the report's fate and the chain's. A 2xx
// status with a body removes the report and sends the next; 400 removes it but stops; a redirect,
// an empty answer, another status or a transport error keeps it and stops. The arguments are
// captured by value because the caller's are gone by the time the task runs.
void RVZCrashManager::processUploadResultWithFilename(const std::string& path,
                                                      const std::optional<std::string>& responseData,
                                                      long statusCode, std::optional<platform::Error> error,
                                                      const std::string& redirectTarget) {
    std::weak_ptr<int> alive = alive_;
    platform::MainLoop::main().post([this, alive, path, responseData, statusCode, error,
                                     redirectTarget]() mutable {
        // Checked a second time, as the manager may have been destroyed between posting the task
        // and running it.
        if (!alive.lock()) return;
        bool next = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Must be lowered before sendNextCrashReport is called below, which returns at once
            // while an upload counts as in flight.
            uploadInFlight_ = false;
        }
        // An answer longer than the limit is not read; its status still tells whether the report
        // arrived.
        const bool answerTooLong = statusCode > 0 && rvz_isAnswerTooLong(error);
        if (answerTooLong) {
            RVZ_LOG_WARNING(
                "WARNING: The crash service's answer (status %li) is longer than %zu bytes and was not read",
                statusCode, kRVZUploadAnswerMaxBytes);
            // The error only says that the body was too long. Clearing it lets the status decide
            // below, and answerTooLong keeps the unread body from being taken for an empty answer.
            error.reset();
        }
        if (!error) {
            // Tested before the empty-body case, since a redirect often has no body and would
            // otherwise be logged without its target.
            if (rvz_isRedirectStatus(statusCode)) {
                // Not delivered: the report is not sent on to wherever the answer points. It stays
                // for a later try, as after a 5xx.
                error = uploadError(
                    RVZCrashAPIErrorWithStatusCode,
                    rvzFormat("Sending failed with status code: %li (a redirect to %s, not followed)",
                              statusCode, redirectTarget.c_str()));
            } else if (!answerTooLong && (!responseData || responseData->empty())) {
                error = uploadError(RVZCrashAPIReceivedEmptyResponse, "Sending failed with an empty response!");
            } else if (statusCode >= 200 && statusCode < 300) {
                // The report goes before the answer is decoded: the status already proves
                // delivery. A body that is no property list still sets an error for the delegate,
                // but the chain goes on.
                cleanCrashReportWithFilename(path);
                if (!answerTooLong) {
                    platform::Error parseError;
                    std::optional<platform::Value> answer =
                        platform::plistFromBytes(*responseData, &parseError);
                    if (!answer) error = parseError;
                    RVZ_LOG_INFO("INFO: Received API response: %s",
                                 answer ? answer->asString().c_str() : responseData->c_str());
                }
                if (auto delegate = crashDelegate()) delegate->crashManagerDidFinishSendingCrashReport(*this);
                next = true;
            } else if (statusCode == 400) {
                // The service refuses this app version, so a retry would bring the same answer;
                // the report is removed. next stays false, so the remaining reports wait for
                // another trigger.
                cleanCrashReportWithFilename(path);
                error = uploadError(RVZCrashAPIAppVersionRejected,
                                    "The server rejected receiving crash reports for this app version!");
            } else {
                error = uploadError(RVZCrashAPIErrorWithStatusCode,
                                    rvzFormat("Sending failed with status code: %li", statusCode));
            }
        }
        if (next) {
            // The flag stays raised while the chain goes on, so no other trigger can post the
            // same report again; the chain lowers it when the list is done.
            sendNextCrashReport();
        } else {
            std::lock_guard<std::mutex> lock(mutex_);
            sendingInProgress_ = false;
        }
        if (error) {
            // Called without the mutex held, so a delegate that calls back into the manager does
            // not deadlock on it.
            if (auto delegate = crashDelegate()) delegate->crashManagerDidFailWithError(*this, *error);
            // A service that cannot be reached (offline, or an address that answers nothing) keeps
            // the report for a later start: nothing the person could mend.
            if (rvz_isServiceUnreachable(statusCode, error))
                RVZ_LOG_INFO(
                    "INFO: The crash service could not be reached; the report is kept and sent later. %s",
                    error->text.c_str());
            else
                RVZ_LOG_ERROR("ERROR: %s", error->text.c_str());
        }
    });
}

// ---------------------------------------------------------------------------------------------
// App-kill report

void RVZCrashManager::createCrashReportForAppKill() {
    auto& d = platform::UserDefaults::standard();
    const std::string incident = rvz_newUUIDString();
    std::string reporterKey = rvz_anonymousInstallId(false);
    if (reporterKey.empty()) reporterKey = "???";
    OptString marketing = d.stringForKey(kRVZAppMarketingVersion);
    OptString version = d.stringForKey(kRVZAppVersion);
    // The version is the one stored value that has no substitute. Without it nothing is written,
    // neither a report file nor the last session's details.
    if (!version) return;
    OptString osVersionValue = d.stringForKey(kRVZAppOSVersion);
    const std::string osVersion = osVersionValue ? *osVersionValue : platform::systemVersion();
    OptString osBuildValue = d.stringForKey(kRVZAppOSBuild);
    if (!osBuildValue) osBuildValue = osBuild();
    const std::string bundleIdentifier = infoString("CFBundleIdentifier");
    std::string model = getDevicePlatform();
    if (model.empty()) model = "Unknown";
    const std::string appUUIDs = d.stringForKey(kRVZAppUUIDs).value_or("");
    const bool lowMemory = didReceiveMemoryWarningInLastSession();

    std::string log;
    log += "Incident Identifier: " + incident + "\n";
    log += "CrashReporter Key:   " + reporterKey + "\n";
    log += "Hardware Model:      " + model + "\n";
    log += "Identifier:      " + bundleIdentifier + "\n";
    // With marketing version 1.2 and version 34 this reads "1.2 (34)"; without a marketing version
    // just "34".
    log += "Version:         " + (marketing ? *marketing + " (" + *version + ")" : *version) + "\n";
    // The code type of the machine the report is made on.
    log += "Code Type:       " + RVZCrashReportTextFormatter::currentCodeType() + "\n";
    log += "\n";
    const double now = currentReferenceTime();
    // currentReferenceTime counts from the start of 2001, and the constant is the number of
    // seconds from 1970 to then. A time of 700000000.6 is cut to 700000000 and gives 1678307200.
    const int64_t unixNow = static_cast<int64_t>(now) + 978307200;
    log += "Date/Time:       " + RVZCrashReportTextFormatter::dateString(unixNow).value_or("(null)") + "\n";
    log += "OS Version:      " + (osBuildValue ? osVersion + " (" + *osBuildValue + ")" : osVersion) + "\n";
    log += "Report Version:  104\n";
    log += "\n";
    log += "Exception Type:  SIGKILL\n";
    log += "Exception Codes: 00000020 at 0x8badf00d\n";
    log += "\n";
    log += "Application Specific Information:\n";
    log += "The application did not terminate cleanly but no crash occured.";
    if (lowMemory) log += " The app received at least one Low Memory Warning.";
    log += "\n\n";

    // The file name is the same time, but rounded: 700000000.6 gives "700000001". It is also the
    // base name for the metadata.
    const std::string name = rvzFormat("%.0f", now);
    // These keys are the ones crashXMLForFile reads back, so a change to either side needs the
    // other changed too.
    platform::ValueMap dict{{kRVZFakeCrashUUID, platform::Value(incident)},
                            {kRVZFakeCrashAppVersion, platform::Value(*version)},
                            {kRVZFakeCrashAppBundleIdentifier, platform::Value(bundleIdentifier)},
                            {kRVZFakeCrashOSVersion, platform::Value(osVersion)},
                            {kRVZFakeCrashDeviceModel, platform::Value(model)},
                            {kRVZFakeCrashAppBinaryUUID, platform::Value(appUUIDs)},
                            {kRVZFakeCrashAppString, platform::Value(log)}};
    if (marketing) dict[kRVZFakeCrashAppMarketingVersion] = platform::Value(*marketing);

    {
        auto details = std::make_shared<RVZCrashDetails>(incident, reporterKey, "SIGKILL", std::nullopt, std::nullopt,
                                                         std::nullopt, std::nullopt, osVersion, osBuildValue, marketing,
                                                         version, static_cast<std::uint64_t>(::getpid()));
        // The details are set before the file is written, so they are available for the last
        // session even if writing fails.
        std::lock_guard<std::mutex> lock(mutex_);
        lastSessionCrashDetails_ = std::move(details);
    }
    platform::Error error;
    std::optional<std::string> bytes =
        platform::plistToBytes(platform::Value(dict), platform::PlistFormat::Binary, &error);
    if (!bytes) {
        RVZ_LOG_ERROR("ERROR: Writing fake crash report. %s", error.description().c_str());
        return;
    }
    // Metadata is stored only once the report exists, so a failed write leaves no metadata without
    // a report.
    if (platform::writeFileAtomically(crashesDir_ / (name + kFakeExtension), *bytes))
        storeMetaDataForCrashReportFilename(name);
}

}  // namespace sdk
