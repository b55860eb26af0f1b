#pragma once
// RVZSender: posts the batch files of the persistence to the telemetry service. Each trigger (the
// start, a written batch, a blocked channel) starts at most one upload; an accepted upload goes
// straight on to the next file, so waiting files go out one after the other. At most
// maxRequestCount (10) uploads run at once.
//
// One upload: take the next file no other upload is sending, gzip it and POST it with the headers
// Charset: UTF-8, Content-Encoding: gzip, Content-Type: application/x-json-stream and
// Accept-Encoding: gzip. No redirect is followed: a 3xx answer means "not delivered" and gives the
// file back, logged with the address it named. A reply with a body (or one longer than the answer
// limit, which is not read) and a status other than 408, 429, 500, 503 or 511 deletes the file;
// anything else gives it back for a later trigger. A zero-length file is deleted without being
// posted.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/dispatch/operation_queue.h"
#include "platform/foundation/error.h"
#include "platform/net/http.h"
#include "platform/runloop/notification_center.h"
#include "sdk/telemetry/persistence.h"

namespace sdk {

class RVZSender : public std::enable_shared_from_this<RVZSender> {
  public:
    static std::shared_ptr<RVZSender> create(std::shared_ptr<RVZPersistence> persistence, std::string serverURL);
    ~RVZSender();

    const std::shared_ptr<RVZPersistence>& persistence() const { return persistence_; }
    const std::string& serverURL() const { return serverURL_; }
    std::size_t maxRequestCount() const { return maxRequestCount_; }
    std::size_t runningRequestsCount() const;

    // While stopped (the application is ending), triggers start no upload; files wait for the next start.
    void setStopped(bool stopped) { stopped_ = stopped; }

    void registerObservers();
    void sendSavedDataAsync();
    void sendSavedData();
    void sendData(const std::optional<std::string>& data, const std::optional<std::string>& filePath);
    void sendRequest(const platform::HttpRequest& request, const std::optional<std::string>& filePath);
    // The platform session transport, unless the process is an app extension (then operations).
    static bool isURLSessionSupported();
    void sendUsingURLSessionWithRequest(const platform::HttpRequest& request, const std::string& filePath);
    void sendUsingURLConnectionWithRequest(const platform::HttpRequest& request, const std::string& filePath);
    void handleResponseWithStatusCode(long statusCode, const std::optional<std::string>& responseData,
                                      const std::optional<std::string>& filePath,
                                      const std::optional<platform::Error>& error,
                                      const std::string& redirectTarget = "(none)");
    static bool shouldDeleteDataWithStatusCode(long statusCode);
    platform::HttpRequest requestForData(const std::string& data) const;

  private:
    RVZSender(std::shared_ptr<RVZPersistence> persistence, std::string serverURL);
    void releaseSlot(const char* why);

    std::shared_ptr<RVZPersistence> persistence_;
    std::string serverURL_;
    std::size_t maxRequestCount_ = 10;
    mutable std::mutex countMutex_;
    std::size_t runningRequestsCount_ = 0;
    std::shared_ptr<platform::DispatchQueue> senderTasksQueue_;
    std::once_flag operationQueueOnce_;
    std::unique_ptr<platform::OperationQueue> operationQueue_;
    platform::NotificationCenter::Token persistedToken_ = 0, blockedToken_ = 0;
    std::atomic<bool> stopped_{false};
};

}  // namespace sdk
