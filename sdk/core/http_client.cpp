/*
 * Runs HTTP requests as queued operations and builds those requests from paths and parameters. The
 * client makes a request, wraps it in an operation and puts it on its queue; the operation starts
 * its transfer on the main thread, and the result returns there to be stored before the operation
 * finishes. The completion then runs on the main thread unless the operation was cancelled. Each
 * class guards its own fields with its own mutex, which is released before calls that would take
 * it again.
 */
#include "sdk/core/http_client.h"

#include <cstring>

#include "platform/runloop/main_loop.h"

namespace sdk {

using platform::Error;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::HttpResult;
using platform::MainLoop;

namespace {

// A quote would end the quoted name early, and a line break would start a new header line within
// the part. Other characters pass unchanged, the percent sign among them.
std::string escapeHeaderField(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '"')
            out += "%22";
        else if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else
            out += c;
    }
    return out;
}

std::string escapeQueryText(const std::string& s) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        // Zero falls under the first test, so strchr is not asked for it, which would match the
        // list's terminator. Example: "a b&c" becomes "a%20b%26c", while '/' and '?' stay as they
        // are.
        bool escape = c <= 0x20 || c >= 0x7f || std::strchr("\"#%&+<=>[\\]^`{|}", c) != nullptr;
        if (escape) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

// Changes these two settings and leaves the method, URL, headers and body as the caller made them.
void rvz_prepareUploadRequest(HttpRequest& request) {
    request.followRedirects = false;
    request.maxBodyBytes = kRVZUploadAnswerMaxBytes;
}

std::string rvz_redirectTargetForLog(const std::optional<HttpResponse>& response) {
    std::optional<std::string> location = response ? response->header("Location") : std::nullopt;
    if (!location) return "(none)";
    constexpr std::size_t kShown = 512;
    std::string out;
    // The cut comes before the replacement, so at most 512 bytes are shown, plus "..." when more
    // were there. Control bytes become '?', which keeps the value on one log line.
    for (unsigned char c : location->substr(0, kShown))
        out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    if (location->size() > kShown) out += "...";
    return out;
}

bool rvz_isAnswerTooLong(const std::optional<Error>& error) {
    return error && error->domain == platform::kURLErrorDomain &&
           error->code == platform::kURLErrorDataLengthExceedsMaximum;
}

// An answer that was too long has the same error domain, so without a status both this and
// rvz_isAnswerTooLong hold; a caller that treats them differently must test for the length first.
bool rvz_isServiceUnreachable(long statusCode, const std::optional<Error>& error) {
    return statusCode <= 0 && error && error->domain == platform::kURLErrorDomain;
}

// ---- RVZHTTPOperation ----

std::shared_ptr<RVZHTTPOperation> RVZHTTPOperation::operationWithRequest(HttpRequest request) {
    // The operation must be owned by a shared_ptr from the beginning, because start and
    // setCompletion call shared_from_this.
    return std::shared_ptr<RVZHTTPOperation>(new RVZHTTPOperation(std::move(request)));
}

// Nothing before a response and nothing again after a failure; an answer with an empty body gives
// an empty string instead.
std::optional<std::string> RVZHTTPOperation::data() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
}

std::optional<HttpResponse> RVZHTTPOperation::response() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return response_;
}

std::optional<Error> RVZHTTPOperation::error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

// 0 means that no response has been stored, which is the value rvz_isServiceUnreachable looks for.
long RVZHTTPOperation::statusCode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return response_ ? response_->statusCode : 0;
}

void RVZHTTPOperation::start() {
    // A cancelled operation must still finish, or its queue would go on waiting for it.
    if (isCancelled()) {
        finish();
        return;
    }
    auto self = std::static_pointer_cast<RVZHTTPOperation>(shared_from_this());
    if (!MainLoop::main().isMainThread()) {
        MainLoop::main().post([self] { self->start(); });
        return;
    }
    // Reached on the main thread, perhaps some time after the call was posted, so a cancel may
    // have come in between.
    if (isCancelled()) {
        finish();
        return;
    }
    markExecuting();
    // The operation owns the task and the task holds this callback; a strong pointer here would
    // close a cycle. If the operation is gone by the time the result arrives, the result is
    // dropped.
    std::weak_ptr<RVZHTTPOperation> weak = self;
    auto task = platform::HttpTask::start(request_, [weak](const HttpResult& result) {
        if (auto op = weak.lock()) MainLoop::main().post([op, result] { op->deliver(result); });
    });
    std::lock_guard<std::mutex> lock(mutex_);
    task_ = std::move(task);
    // A cancel that came before task_ was set found no transfer to stop, so the flag is looked at
    // again here.
    if (isCancelled()) task_->cancel();
}

void RVZHTTPOperation::deliver(const HttpResult& result) {
    if (isCancelled() || isFinished()) return;  // a cancelled operation hears nothing more
    if (result.response) {
        didReceiveResponse(*result.response);
        // With both a response and an error, the status and headers are kept but the partial body
        // is not.
        if (!result.error) didReceiveData(result.response->body);
    }
    if (result.error) {
        didFailWithError(*result.error);
    } else {
        didFinishLoading();
    }
}

void RVZHTTPOperation::cancel() {
    std::shared_ptr<platform::HttpTask> task;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied under the mutex and cancelled outside it, so a callback made by the task can take
        // the mutex.
        task = task_;
    }
    if (task) task->cancel();
    // An operation that has not begun to execute is not finished here: start finds the cancelled
    // flag and finishes it.
    bool running = isExecuting();
    platform::Operation::cancel();
    // A running transfer gets no further callback: finish here, or the queue would wait for ever.
    if (running) finish();
}

void RVZHTTPOperation::setCompletion(Completion completion) {
    if (!completion) {
        setCompletionBlock(nullptr);
        return;
    }
    // The block is stored in the operation itself, so a strong pointer would keep the operation
    // alive for ever.
    std::weak_ptr<RVZHTTPOperation> weak = std::static_pointer_cast<RVZHTTPOperation>(shared_from_this());
    setCompletionBlock([weak, completion = std::move(completion)] {
        auto op = weak.lock();
        if (!op) return;
        // The posted call holds the operation until it has run. The flag is tested at that moment,
        // so a cancel made after the finish but before this call still silences the completion.
        MainLoop::main().post([op, completion] {
            if (!op->isCancelled()) completion(*op, op->data(), op->error());
        });
    });
}

void RVZHTTPOperation::didReceiveResponse(const HttpResponse& response) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Sets an empty string, not nothing, so that an answer without a body can be told from no
    // answer.
    data_ = std::string();
    response_ = response;
    response_->body.clear();  // the body lives in data()
}

void RVZHTTPOperation::didReceiveData(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!data_) data_ = std::string();
    data_->append(bytes);
}

void RVZHTTPOperation::didFailWithError(const Error& error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = error;
        data_.reset();
    }
    // Called after the mutex is released, since completion code may read data() or error(), which
    // take it.
    finish();
}

void RVZHTTPOperation::didFinishLoading() {
    finish();
}

// ---- RVZRedodoVizClient ----

RVZRedodoVizClient::RVZRedodoVizClient(std::string baseURL) : baseURL_(std::move(baseURL)) {}

// Cancels every HTTP operation still in the queue, so their completions are not called after the
// client is gone.
RVZRedodoVizClient::~RVZRedodoVizClient() {
    cancelOperationsWithPath(std::nullopt, std::nullopt);
}

std::string RVZRedodoVizClient::baseURL() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return baseURL_;
}

void RVZRedodoVizClient::setBaseURL(std::string url) {
    std::lock_guard<std::mutex> lock(mutex_);
    baseURL_ = std::move(url);
}

platform::OperationQueue& RVZRedodoVizClient::operationQueue() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Made on first use. cancelOperationsWithPath tests queue_ itself, so that cancelling does not
    // create a queue.
    if (!queue_) queue_ = std::make_unique<platform::OperationQueue>(1, "org.dudir.DodaruVAR.client");
    return *queue_;
}

HttpRequest RVZRedodoVizClient::requestWithMethod(const std::string& method,
                                                  const std::optional<std::string>& path,
                                                  const std::optional<RVZParameters>& parameters) const {
    const std::string pathText = path.value_or("");
    HttpRequest request;
    request.method = method;
    request.url = platform::urlByAppendingPathComponent(baseURL(), pathText);
    if (!parameters) return request;
    if (method == "GET") {
        // A path such as "apps?v=2" has already opened the query, so the parameters join it with
        // '&'.
        request.url +=
            (pathText.find('?') == std::string::npos ? "?" : "&") + queryStringFromParameters(*parameters);
        return request;
    }
    // Any method other than GET sends its parameters as multipart parts, closed by the boundary
    // with two more dashes. Without parameters the request has neither this header nor a body.
    request.headers.emplace_back("Content-type",
                                 std::string("multipart/form-data; boundary=") + kRVZMultipartBoundary);
    std::string body;
    for (const auto& [key, value] : *parameters) body += dataWithPostValue(value, key, kRVZMultipartBoundary);
    body += std::string("--") + kRVZMultipartBoundary + "--\r\n";
    request.body = std::move(body);
    return request;
}

std::string RVZRedodoVizClient::dataWithPostValue(const std::string& value, const std::string& key,
                                                  const std::string& boundary) {
    return dataWithPostValue(value, key, "text", boundary, std::nullopt);
}

std::string RVZRedodoVizClient::dataWithPostValue(const std::string& value, const std::string& key,
                                                  const std::string& contentType, const std::string& boundary,
                                                  const std::optional<std::string>& filename) {
    std::string part = "--" + boundary + "\r\n";
    // A filename selects the file form of the part. In both forms an empty line ends the headers
    // and the value follows as raw bytes, so the boundary must not occur within it.
    if (filename) {
        part += "Content-Disposition: form-data; name=\"" + escapeHeaderField(key) + "\"; filename=\"" +
                escapeHeaderField(*filename) + "\"\r\n";
        part += "Content-Type: " + escapeHeaderField(contentType) + "\r\n";
        part += "Content-Transfer-Encoding: binary\r\n\r\n";
    } else {
        part += "Content-Disposition: form-data; name=\"" + escapeHeaderField(key) + "\"\r\n";
        part += "Content-Type: " + escapeHeaderField(contentType) + "\r\n\r\n";
    }
    part += value;
    part += "\r\n";
    return part;
}

// Pairs follow the order of the container, each side escaped on its own, so an '=' or '&' inside a
// value cannot be taken for a separator.
std::string RVZRedodoVizClient::queryStringFromParameters(const RVZParameters& parameters) {
    std::string out;
    for (const auto& [key, value] : parameters) {
        if (!out.empty()) out += '&';
        out += escapeQueryText(key) + "=" + escapeQueryText(value);
    }
    return out;
}

std::shared_ptr<RVZHTTPOperation> RVZRedodoVizClient::operationWithURLRequest(
    HttpRequest request, RVZHTTPOperation::Completion completion) {
    auto op = RVZHTTPOperation::operationWithRequest(std::move(request));
    op->setCompletion(std::move(completion));
    return op;
}

void RVZRedodoVizClient::getPath(const std::optional<std::string>& path,
                                 const std::optional<RVZParameters>& parameters,
                                 RVZHTTPOperation::Completion completion) {
    enqeueHTTPOperation(
        operationWithURLRequest(requestWithMethod("GET", path, parameters), std::move(completion)));
}

void RVZRedodoVizClient::postPath(const std::optional<std::string>& path,
                                  const std::optional<RVZParameters>& parameters,
                                  RVZHTTPOperation::Completion completion) {
    enqeueHTTPOperation(
        operationWithURLRequest(requestWithMethod("POST", path, parameters), std::move(completion)));
}

void RVZRedodoVizClient::enqeueHTTPOperation(std::shared_ptr<RVZHTTPOperation> operation) {
    operationQueue().addOperation(std::move(operation));
}

// An absent path or method matches everything, so leaving out both cancels all HTTP operations in
// the queue. Returns how many were told to cancel.
std::size_t RVZRedodoVizClient::cancelOperationsWithPath(const std::optional<std::string>& path,
                                                         const std::optional<std::string>& method) {
    std::vector<std::shared_ptr<platform::Operation>> ops;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!queue_) return 0;
    }
    // The mutex is free again here, as operationQueue takes it, and so does requestWithMethod
    // through baseURL.
    ops = operationQueue().operations();
    std::optional<std::string> pathURL;
    // Whole URLs are compared, built from the current base URL and without parameters. A GET whose
    // parameters were added to its URL therefore does not match its bare path, nor does an
    // operation made before the base URL changed.
    if (path) pathURL = requestWithMethod("GET", path, std::nullopt).url;
    std::size_t count = 0;
    for (auto& op : ops) {
        auto http = std::dynamic_pointer_cast<RVZHTTPOperation>(op);
        if (!http) continue;
        bool methodMatches = !method || *method == http->URLRequest().method;
        if (!methodMatches) continue;
        if (pathURL && http->URLRequest().url != *pathURL) continue;
        http->cancel();
        ++count;
    }
    return count;
}

}  // namespace sdk
