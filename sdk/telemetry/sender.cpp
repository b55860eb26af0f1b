/*
 * Turns notifications from the persistence and the channel into uploads of stored batches, one
 * file per claimed slot. sendSavedData claims a slot, takes a file and reads it; sendData and
 * sendRequest pass the gzipped request to one of two transports, and both report back to
 * handleResponseWithStatusCode. That method deletes the file and starts the next upload, or gives
 * the file back. The slot count is shared by concurrent tasks and guarded by countMutex_; a
 * claimed slot is released once, on whichever path ends the upload.
 */
#include "sdk/telemetry/sender.h"

#include "sdk/core/gzip.h"
#include "sdk/core/helper.h"
#include "sdk/core/http_client.h"
#include "sdk/core/logger.h"
#include "sdk/telemetry/channel.h"

namespace sdk {

// Observers are registered here and not in the constructor because weak_from_this yields an empty
// pointer until a shared_ptr owns the object.
std::shared_ptr<RVZSender> RVZSender::create(std::shared_ptr<RVZPersistence> persistence, std::string serverURL) {
    auto sender = std::shared_ptr<RVZSender>(new RVZSender(std::move(persistence), std::move(serverURL)));
    sender->registerObservers();
    return sender;
}

RVZSender::RVZSender(std::shared_ptr<RVZPersistence> persistence, std::string serverURL)
    : persistence_(std::move(persistence)),
      serverURL_(std::move(serverURL)),
      senderTasksQueue_(platform::DispatchQueue::concurrent("net.redodoviz.telemetry.sender")) {}

// A token of zero means that observer was never registered, so it is skipped.
RVZSender::~RVZSender() {
    auto& center = platform::NotificationCenter::defaultCenter();
    if (persistedToken_) center.removeObserver(persistedToken_);
    if (blockedToken_) center.removeObserver(blockedToken_);
}

std::size_t RVZSender::runningRequestsCount() const {
    std::lock_guard<std::mutex> lock(countMutex_);
    return runningRequestsCount_;
}

void RVZSender::registerObservers() {
    auto& center = platform::NotificationCenter::defaultCenter();
    // The callback holds only a weak reference: a strong one stored in the notification center
    // would keep the sender alive, and its destructor would never remove the observers.
    std::weak_ptr<RVZSender> weak = weak_from_this();
    auto trigger = [weak](const platform::Notification&) {
        if (auto self = weak.lock()) self->sendSavedDataAsync();
    };
    // The token checks make a second call harmless; without them one notification would trigger
    // two uploads.
    if (!persistedToken_) persistedToken_ = center.addObserver(kRVZSdkPersistenceSuccessNotification, weak, trigger);
    if (!blockedToken_) blockedToken_ = center.addObserver(kRVZChannelBlockedNotification, weak, trigger);
}

void RVZSender::sendSavedDataAsync() {
    // The strong reference keeps the sender alive until the queued block has run.
    std::shared_ptr<RVZSender> self = shared_from_this();
    senderTasksQueue_->async([self] { self->sendSavedData(); });
}

void RVZSender::sendSavedData() {
    // Stopping affects new uploads only. One already under way still has its answer handled, but
    // the follow-on call after a success ends here.
    if (stopped_) return;
    std::size_t count;
    {
        // The limit check and the increment share one lock, so two tasks that both see 9 running
        // cannot both start: the first makes it 10, the second returns.
        std::lock_guard<std::mutex> lock(countMutex_);
        if (runningRequestsCount_ >= maxRequestCount_) return;
        count = ++runningRequestsCount_;
    }
    RVZ_LOG_INFO("INFO: Create new sender thread. Current count is %ld", static_cast<long>(count));
    std::optional<std::string> path = persistence_->requestNextFilePath();
    std::optional<std::string> data = persistence_->dataAtFilePath(path);
    if (path && data && data->empty()) {
        // Nothing to post: a crash-time write with nothing pending leaves such a file. Left in
        // place it would count towards the file limit for ever.
        persistence_->deleteFileAtPath(path);
        // The slot goes back before the recursive call, which claims its own. In the other order,
        // a sender with 10 running would find the limit reached and stop with files still waiting.
        releaseSlot("empty package");
        sendSavedData();
        return;
    }
    if (path && data && !rvz_isTelemetryBatch(*data)) {
        // Random bytes, a line cut short: not what the channel writes, so never sent. Kept aside,
        // and the next batch goes on.
        persistence_->setAsideDamagedBatch(*path);
        releaseSlot("damaged package");
        sendSavedData();
        return;
    }
    // With no file left, both values are absent; sendData then releases the slot, which ends the
    // chain of calls.
    sendData(data, path);
}

void RVZSender::releaseSlot(const char* why) {
    std::size_t count;
    {
        std::lock_guard<std::mutex> lock(countMutex_);
        // The count is unsigned, so decrementing it at zero would wrap to a huge value and block
        // all later uploads.
        if (runningRequestsCount_ > 0) --runningRequestsCount_;
        count = runningRequestsCount_;
    }
    RVZ_LOG_INFO("INFO: Close sender thread due %s. Current count is %ld", why, static_cast<long>(count));
}

void RVZSender::sendData(const std::optional<std::string>& data, const std::optional<std::string>& filePath) {
    if (data && !data->empty()) {
        sendRequest(requestForData(*data), filePath);
        return;
    }
    releaseSlot("empty package");
}

void RVZSender::sendRequest(const platform::HttpRequest& request, const std::optional<std::string>& filePath) {
    if (!filePath) {
        releaseSlot("empty package");
        return;
    }
    if (isURLSessionSupported())
        sendUsingURLSessionWithRequest(request, *filePath);
    else
        sendUsingURLConnectionWithRequest(request, *filePath);
}

bool RVZSender::isURLSessionSupported() {
    return RVZSdkHelper::isURLSessionSupported() && !rvz_isInAppExtension();
}

void RVZSender::sendUsingURLSessionWithRequest(const platform::HttpRequest& request, const std::string& filePath) {
    // Captured by the completion, this reference keeps the sender alive until the answer has been
    // handled.
    std::shared_ptr<RVZSender> self = shared_from_this();
    platform::HttpTask::start(request, [self, filePath](const platform::HttpResult& result) {
        // Status 0 stands for no response at all. The body is dropped when there is an error, so
        // the handler has to recognise an overlong answer by its error and status.
        long status = result.response ? result.response->statusCode : 0;
        std::optional<std::string> body;
        if (result.response && !result.error) body = result.response->body;
        self->handleResponseWithStatusCode(status, body, filePath, result.error,
                                           rvz_redirectTargetForLog(result.response));
    });
}

void RVZSender::sendUsingURLConnectionWithRequest(const platform::HttpRequest& request, const std::string& filePath) {
    // The operation queue is built on first use; call_once matters because several sender tasks
    // can arrive here together.
    std::call_once(operationQueueOnce_, [this] {
        operationQueue_ = std::make_unique<platform::OperationQueue>(10, "net.redodoviz.telemetry.sender.operations");
    });
    std::shared_ptr<RVZSender> self = shared_from_this();
    auto operation = RVZHTTPOperation::operationWithRequest(request);
    operation->setCompletion([self, filePath](RVZHTTPOperation& op, const std::optional<std::string>& data,
                                              const std::optional<platform::Error>& error) {
        self->handleResponseWithStatusCode(op.statusCode(), data, filePath, error,
                                           rvz_redirectTargetForLog(op.response()));
    });
    operationQueue_->addOperation(operation);
}

void RVZSender::handleResponseWithStatusCode(long statusCode, const std::optional<std::string>& responseData,
                                             const std::optional<std::string>& filePath,
                                             const std::optional<platform::Error>& error,
                                             const std::string& redirectTarget) {
    // Released first, whatever the outcome, so that the follow-on upload after a success can claim
    // the slot: 10 running drops to 9, then returns to 10.
    releaseSlot("incoming response");
    // Redirects must be caught before the deletion check, since shouldDeleteDataWithStatusCode
    // returns true for a 302 and the batch would be lost.
    if (rvz_isRedirectStatus(statusCode)) {
        // Not delivered: the request is not sent on to wherever the answer points.
        RVZ_LOG_ERROR(
            "ERROR: Sending telemetry data failed: the service answered %ld (a redirect to %s, not "
            "followed); the data is kept and sent again later",
            statusCode, redirectTarget.c_str());
        persistence_->giveBackRequestedFilePath(filePath);
        return;
    }
    // An answer longer than the limit is not read; its status still tells whether the service took
    // the data.
    const bool answered =
        (responseData && !responseData->empty()) || (statusCode > 0 && rvz_isAnswerTooLong(error));
    // A 200 with an empty body does not count as answered, so its file is kept. A 404 with a body
    // deletes the file; a 503 with the same body keeps it.
    if (answered && shouldDeleteDataWithStatusCode(statusCode)) {
        if (error)
            RVZ_LOG_WARNING(
                "WARNING: The telemetry service's answer is longer than %zu bytes and was not read",
                kRVZUploadAnswerMaxBytes);
        RVZ_LOG_INFO("INFO: Sent data with status code: %ld", statusCode);
        RVZ_LOG_INFO("INFO: Response data:\n%s",
                     [&] {
                         if (!responseData) return std::string("(not read)");
                         // The false argument turns off exceptions: an answer that is not JSON
                         // becomes a discarded value, logged as "(null)". Parsing serves the log
                         // only and has no say in the deletion.
                         RVZJson parsed = RVZJson::parse(*responseData, nullptr, false);
                         return parsed.is_discarded() ? std::string("(null)") : parsed.dump(2);
                     }()
                         .c_str());
        persistence_->deleteFileAtPath(filePath);
        sendSavedData();
        return;
    }
    if (rvz_isServiceUnreachable(statusCode, error)) {
        // Offline, or pointed at an address that answers nothing (as to send nothing): the data
        // waits for the next try, and nothing is wrong that the person could mend.
        RVZ_LOG_INFO("INFO: The telemetry service could not be reached; the data is kept and sent later. %s",
                     error->description().c_str());
    } else {
        RVZ_LOG_ERROR("ERROR: Sending telemetry data failed");
        RVZ_LOG_ERROR("Error description: %s", error ? error->description().c_str() : "(null)");
    }
    // No new upload starts from here. Going straight on could pick up the file just given back and
    // repeat the failure in a tight loop.
    persistence_->giveBackRequestedFilePath(filePath);
}

// The listed statuses keep the batch for another try. The default covers refusals such as 400 as
// well as success, so a batch the service rejects is dropped instead of being posted again and
// again.
bool RVZSender::shouldDeleteDataWithStatusCode(long statusCode) {
    switch (statusCode) {
        case 429:
        case 408:
        case 500:
        case 503:
        case 511:
            return false;
        default:
            return true;
    }
}

platform::HttpRequest RVZSender::requestForData(const std::string& data) const {
    platform::HttpRequest request;
    request.method = "POST";
    request.url = serverURL_;
    rvz_prepareUploadRequest(request);
    std::optional<platform::Bytes> gz = rvz_gzippedData(platform::Bytes(data.begin(), data.end()));
    request.body = gz ? std::string(gz->begin(), gz->end()) : std::string();
    // This assignment replaces the whole header collection, so a header set earlier in this method
    // would be lost.
    request.headers = {
        {"Charset", "UTF-8"},
        {"Content-Encoding", "gzip"},
        {"Content-Type", "application/x-json-stream"},
    };
    // Asked for through the HTTP layer, which then also inflates the answer a service gzips.
    request.acceptEncoding = "gzip";
    return request;
}

}  // namespace sdk
