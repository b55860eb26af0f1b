#pragma once
// HTTP on libcurl (opened while transfers run): one request, performed on the calling thread or
// on the network threads.
// Redirects are followed (from an https URL only to https) and only the final response is kept; 4xx and 5xx answers are responses,
// not failures. Failures carry the domain "NSURLErrorDomain" with the platform's codes
// (-1 unknown, -999 cancelled, -1001 timed out, -1003 host not found, -1004 cannot connect,
// -1005 connection lost, -1002 unsupported URL).
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/error.h"

namespace platform {

inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";
inline constexpr long kURLErrorUnknown = -1;
inline constexpr long kURLErrorCancelled = -999;
inline constexpr long kURLErrorBadURL = -1000;
inline constexpr long kURLErrorTimedOut = -1001;
inline constexpr long kURLErrorUnsupportedURL = -1002;
inline constexpr long kURLErrorCannotFindHost = -1003;
inline constexpr long kURLErrorCannotConnectToHost = -1004;
inline constexpr long kURLErrorNetworkConnectionLost = -1005;
inline constexpr long kURLErrorDataLengthExceedsMaximum = -1103;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;              // sent as given (names keep their spelling)
    std::optional<std::string> body;  // none: no body at all
    double timeoutSeconds = 60;
    // False: a redirect answer is the final response (its body is the body).
    bool followRedirects = true;
    // Sent as "Accept-Encoding" with the answer decoded accordingly (e.g. "gzip"); none: not sent.
    std::optional<std::string> acceptEncoding;
    // A body longer than this ends the transfer with kURLErrorDataLengthExceedsMaximum; 0: no limit.
    std::size_t maxBodyBytes = 0;

    // The value of a header (names compared without case), if set.
    std::optional<std::string> header(const std::string& name) const;
    void setHeader(const std::string& name, const std::string& value);
};

struct HttpResponse {
    long statusCode = 0;
    std::string url;      // the final URL after redirects
    HttpHeaders headers;  // of the final response
    std::string body;     // of the final response

    std::optional<std::string> header(const std::string& name) const;
};

struct HttpResult {
    std::optional<HttpResponse> response;  // absent when no response arrived
    std::optional<Error> error;            // set on failure (then the body is absent)
    bool cancelled() const { return error && error->code == kURLErrorCancelled; }
};

// The process-wide set-up of OpenSSL under libcurl. A program calls it first thing in main,
// before any other thread runs: OpenSSL is told to leave its tables alone at exit, so a request
// still running on a network thread while the process ends cannot find them torn down. libcurl
// itself is not loaded here. Later calls (and requests made without it) are safe.
void prepareNetworking();

// libcurl is opened (and set up) when a transfer starts, and cleaned up and closed once no transfer
// has run for this long, so the process does not carry it and the libraries it brings between its
// rare transfers. A request that cannot open it fails with an error; the next one tries again.
inline constexpr std::chrono::milliseconds kNetworkLibraryIdleDelay{10000};
// Sets that delay (tests use a short one); it applies from now on.
void setNetworkLibraryIdleDelay(std::chrono::milliseconds delay);
// Whether libcurl is loaded at this moment.
bool networkLibraryLoaded();

// Performs the request on the calling thread. When `cancel` becomes true the transfer is
// abandoned and the result is a cancellation error.
HttpResult performHttpRequest(const HttpRequest& request, const std::atomic<bool>* cancel = nullptr);

// A transfer running on the network threads; the completion runs there too (once, also after a
// cancel). Dropping the handle does not stop the transfer.
class HttpTask {
  public:
    using Completion = std::function<void(const HttpResult&)>;
    static std::shared_ptr<HttpTask> start(HttpRequest request, Completion completion);

    void cancel() { cancelled_->store(true); }
    bool isCancelled() const { return cancelled_->load(); }

    // How many tasks have started and not yet finished (their completion has not returned).
    static int running();
    // Waits, in real time, until no task runs, at most `timeout`; true when none does. What their
    // completions handed to other threads (a block posted to the main loop) is then waiting there.
    static bool waitUntilNoneRuns(std::chrono::milliseconds timeout);

  private:
    std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

// The schemes a redirect of a request to this URL may go to: "https" for an https URL, else
// "http,https".
const char* redirectProtocolsForURL(const std::string& url);

// A URL's parts joined as the platform's URL object does when a path component is appended:
// exactly one "/" between the base and the component.
std::string urlByAppendingPathComponent(const std::string& base, const std::string& component);

}  // namespace platform
