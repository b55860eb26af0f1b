#pragma once
// The library's HTTP client: requests against one base URL (the distribution service), run one
// at a time, in the order they were enqueued, as RVZHTTPOperations whose transfer callbacks and
// completions run on the main thread.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch/operation_queue.h"
#include "platform/foundation/error.h"
#include "platform/net/http.h"

namespace sdk {

// Parameters in the order they are sent.
using RVZParameters = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* kRVZMultipartBoundary = "----FOO";

// The longest answer read back from an upload (telemetry batches, crash reports): the service
// answers with a short status document, so anything longer is not read whole.
inline constexpr std::size_t kRVZUploadAnswerMaxBytes = 256u << 10;

// Makes an upload request follow no redirect and read at most kRVZUploadAnswerMaxBytes of the
// answer. A redirect then arrives as the final answer: the upload was not delivered.
void rvz_prepareUploadRequest(platform::HttpRequest& request);
// Whether a status is a redirect (3xx).
inline bool rvz_isRedirectStatus(long statusCode) {
    return statusCode >= 300 && statusCode < 400;
}
// The address a redirect answer names, for the log: at most 512 characters, control characters
// shown as "?"; "(none)" without a Location header.
std::string rvz_redirectTargetForLog(const std::optional<platform::HttpResponse>& response);
// Whether the transfer ended only because the answer was longer than the request's limit (the
// status then arrived, the body was not read).
bool rvz_isAnswerTooLong(const std::optional<platform::Error>& error);
// Whether the service was not reached at all: no answer came (no status) and the transfer failed
// (no connection, no such host, timed out). A send then waits for a later try.
bool rvz_isServiceUnreachable(long statusCode, const std::optional<platform::Error>& error);

class RVZHTTPOperation : public platform::Operation {
  public:
    using Completion = std::function<void(RVZHTTPOperation& operation, const std::optional<std::string>& data,
                                          const std::optional<platform::Error>& error)>;

    static std::shared_ptr<RVZHTTPOperation> operationWithRequest(platform::HttpRequest request);

    const platform::HttpRequest& URLRequest() const { return request_; }
    // The body of the last response; empty before one arrived and after a failure.
    std::optional<std::string> data() const;
    std::optional<platform::HttpResponse> response() const;
    std::optional<platform::Error> error() const;
    // The status of the response, 0 without one.
    long statusCode() const;

    // Runs on the main thread (hops there when called elsewhere).
    void start() override;
    // Stops the transfer. A running operation finishes at once (as cancelled), so the queue moves
    // on; its completion is never called.
    void cancel() override;
    // Called on the main queue after the operation finished, unless it was cancelled.
    void setCompletion(Completion completion);

    // Transfer callbacks (main thread).
    void didReceiveResponse(const platform::HttpResponse& response);
    void didReceiveData(const std::string& bytes);
    void didFailWithError(const platform::Error& error);
    void didFinishLoading();

  protected:
    explicit RVZHTTPOperation(platform::HttpRequest request) : request_(std::move(request)) {}

  private:
    platform::HttpRequest request_;
    mutable std::mutex mutex_;
    std::optional<std::string> data_;
    std::optional<platform::HttpResponse> response_;
    std::optional<platform::Error> error_;
    std::shared_ptr<platform::HttpTask> task_;
    void deliver(const platform::HttpResult& result);
};

class RVZRedodoVizClient {
  public:
    explicit RVZRedodoVizClient(std::string baseURL);
    // Cancels every operation still queued or running.
    ~RVZRedodoVizClient();
    RVZRedodoVizClient(const RVZRedodoVizClient&) = delete;
    RVZRedodoVizClient& operator=(const RVZRedodoVizClient&) = delete;

    std::string baseURL() const;
    void setBaseURL(std::string url);
    // Created on first use, one operation at a time.
    platform::OperationQueue& operationQueue();

    // The path is appended to the base URL as a path component. GET parameters become the query
    // ("?" or "&" then k=v pairs joined by "&"); any other method with parameters gets a
    // multipart/form-data body with the boundary "----FOO". No parameters: no body, no header.
    platform::HttpRequest requestWithMethod(const std::string& method, const std::optional<std::string>& path,
                                            const std::optional<RVZParameters>& parameters) const;

    // One multipart part with the content type "text" and no file name.
    static std::string dataWithPostValue(const std::string& value, const std::string& key,
                                         const std::string& boundary);
    // One multipart part: boundary line, disposition (with the file name when given), content
    // type, the value's bytes unchanged, CR LF. Quotation marks, CR and LF in the key and the file
    // name are percent-encoded so they cannot break the part's header.
    static std::string dataWithPostValue(const std::string& value, const std::string& key,
                                         const std::string& contentType, const std::string& boundary,
                                         const std::optional<std::string>& filename);
    // k=v pairs joined by "&" in order. Characters that are not legal in a query, and "&", "=",
    // "+" and "%", are percent-encoded; URL-safe texts are sent as they are.
    static std::string queryStringFromParameters(const RVZParameters& parameters);

    std::shared_ptr<RVZHTTPOperation> operationWithURLRequest(platform::HttpRequest request,
                                                              RVZHTTPOperation::Completion completion);
    void getPath(const std::optional<std::string>& path, const std::optional<RVZParameters>& parameters,
                 RVZHTTPOperation::Completion completion);
    void postPath(const std::optional<std::string>& path, const std::optional<RVZParameters>& parameters,
                  RVZHTTPOperation::Completion completion);
    void enqeueHTTPOperation(std::shared_ptr<RVZHTTPOperation> operation);
    // Cancels the queued operations with that method (any when absent) and, when a path is given,
    // the URL of a GET of that path without parameters. Returns how many were cancelled.
    std::size_t cancelOperationsWithPath(const std::optional<std::string>& path,
                                         const std::optional<std::string>& method);

  private:
    mutable std::mutex mutex_;
    std::string baseURL_;
    std::unique_ptr<platform::OperationQueue> queue_;
};

}  // namespace sdk
