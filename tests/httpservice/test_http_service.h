#pragma once
// A small HTTP/1.1 service on 127.0.0.1 (an ephemeral port) for tests. It records every request
// with its exact bytes and answers from a script: per path, a FIFO of replies (status, headers,
// body, an optional delay or a hold until released), else the default reply. Every answer closes
// the connection. Bodies come with Content-Length; a chunked body is refused with 411.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testhttp {

struct RecordedRequest {
    std::string raw;      // every byte received: request line, headers, body
    std::string method;   // "POST"
    std::string target;   // "/api/3/apps/x/integration?y=1"
    std::string path;     // the target without its query
    std::string query;    // after "?", or ""
    std::string version;  // "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
    std::string body;
    std::chrono::steady_clock::time_point arrival;

    // The first header of that name (compared without case).
    std::optional<std::string> header(const std::string& name) const;
};

struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds delay{0};
    bool hold = false;            // wait for release() before answering
    bool dropConnection = false;  // close without answering
    // When larger than the body: the answer goes on with "x" up to this many bytes in all, written
    // piece by piece (the service never holds it whole); the writing stops when the client leaves.
    std::size_t fillTo = 0;

    static Reply withStatus(int status, std::string body = {}) {
        Reply r;
        r.status = status;
        r.body = std::move(body);
        return r;
    }
    static Reply redirect(std::string location, int status = 302) {
        Reply r;
        r.status = status;
        r.headers.emplace_back("Location", std::move(location));
        r.body = "redirecting";
        return r;
    }
};

class TestHttpService {
  public:
    TestHttpService();  // starts listening
    ~TestHttpService();
    TestHttpService(const TestHttpService&) = delete;
    TestHttpService& operator=(const TestHttpService&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>/"
    std::string baseURL() const;

    // Replies for a path (without query), used in order; once they run out, the default reply.
    void script(const std::string& path, Reply reply);
    void setDefaultReply(Reply reply);

    // Lets every held request (and those held later, until hold replies are scripted again) answer.
    void release();

    std::vector<RecordedRequest> requests() const;
    std::size_t requestCount() const;
    // Waits until at least n requests have been received.
    bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // Waits until n requests have been answered (or dropped).
    bool waitForAnswers(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // The most requests that were in progress at the same moment (from arrival until the answer
    // is written).
    int maxInFlight() const;
    int inFlight() const;

    // A URL on a port where nothing listens (bound, then closed), for "cannot connect" cases.
    static std::string refusedURL();

  private:
    void acceptLoop();
    void serve(int fd);

    int listenFd_ = -1;
    int port_ = 0;
    std::thread acceptThread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<RecordedRequest> requests_;
    std::map<std::string, std::deque<Reply>> scripts_;
    Reply default_;
    bool released_ = false;
    bool stopping_ = false;
    int inFlight_ = 0;
    int maxInFlight_ = 0;
    std::size_t answered_ = 0;
    std::vector<std::thread> workers_;
    std::vector<int> openFds_;
};

// Helpers for checking what arrived.
// Inflates gzip or zlib data; nothing when it is not a complete stream.
std::optional<std::string> gunzip(const std::string& bytes);

struct MultipartPart {
    std::string name;
    std::optional<std::string> filename;
    std::string contentType;
    std::string value;
    std::string rawHeaders;  // the part's header lines as sent, each ending in CR LF
};
// Splits a multipart body at "--" + boundary; nothing when the body is not well formed (every
// part must end in CR LF and the body in the closing line "--boundary--" CR LF).
std::optional<std::vector<MultipartPart>> splitMultipart(const std::string& body,
                                                         const std::string& boundary);

}  // namespace testhttp
