/*
 * Runs a loopback HTTP server on plain sockets, with one thread that accepts and one more per
 * connection. A connection thread reads a single request, records it, picks a reply, waits if the
 * reply says so, answers and closes. One mutex guards the records, scripts, counters, flags and
 * the list of open descriptors, and the condition variable announces arrivals, answers, release
 * and shutdown. Teardown depends on order: set the flag and shut the sockets down, join the
 * accepting thread, then join the workers. Two free functions undo gzip and multipart encoding so
 * that recorded bodies can be compared.
 */
#include "tests/httpservice/test_http_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testhttp {

namespace {

// The sizes are compared first, so a prefix never passes as a match: "Host" and "Host2" already
// differ by length.
bool sameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 408:
            return "Request Timeout";
        case 411:
            return "Length Required";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            // Other codes still get a phrase, so the status line keeps its three fields: 418 goes
            // out as "418 Status".
            return "Status";
    }
}

// Loops because send may accept only part of the bytes. False means the connection failed,
// possibly with some of the bytes already sent.
bool sendAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Without MSG_NOSIGNAL, writing to a client that has left would raise SIGPIPE and by
        // default end the whole test process.
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (sameName(k, name)) return v;
    return std::nullopt;
}

// Listening begins before the accepting thread does, so a client may connect as soon as the
// constructor returns; the backlog holds it until accept4 runs.
TestHttpService::TestHttpService() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, and getsockname below reads back its choice.
    addr.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 64) != 0)
        throw std::runtime_error("bind/listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started in the body, when the members declared after acceptThread_ (mutex, lists, counters)
    // are initialised too.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

TestHttpService::~TestHttpService() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Under the mutex, so a new connection is either listed in openFds_ already and shut down
        // here, or acceptLoop sees the flag and closes it. The shutdown wakes workers blocked in
        // recv or send.
        stopping_ = true;
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Wakes workers that wait on a held reply; stopping_ ends their wait even without release().
    cv_.notify_all();
    ::shutdown(listenFd_, SHUT_RDWR);
    // Shutting down the listening socket makes a blocked accept4 fail, which ends the loop. The
    // close comes after the join, so the descriptor number cannot be reused while the loop may
    // still pass it to accept4.
    if (acceptThread_.joinable()) acceptThread_.join();
    ::close(listenFd_);
    // With the accepting thread gone, the list of workers no longer grows. They are joined without
    // the mutex because each worker takes it to finish; joining under the lock would deadlock.
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& t : workers)
        if (t.joinable()) t.join();
}

std::string TestHttpService::baseURL() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

void TestHttpService::script(const std::string& path, Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A new hold reply closes the gate again after an earlier release(). There is one gate for the
    // whole service, not one per path.
    if (reply.hold) released_ = false;
    scripts_[path].push_back(std::move(reply));
}

void TestHttpService::setDefaultReply(Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reply.hold) released_ = false;
    default_ = std::move(reply);
}

void TestHttpService::release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
    }
    cv_.notify_all();
}

// Returns a copy made under the lock, so a test can go through it while workers append more.
std::vector<RecordedRequest> TestHttpService::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::size_t TestHttpService::requestCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

// False means the timeout ran out first. n is a total since construction, so requests that came
// before the call count as well.
bool TestHttpService::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

// answered_ rises after the write, so a client can have its whole answer a moment before it is
// counted here.
bool TestHttpService::waitForAnswers(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return answered_ >= n; });
}

int TestHttpService::maxInFlight() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return maxInFlight_;
}

int TestHttpService::inFlight() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inFlight_;
}

std::string TestHttpService::refusedURL() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port stays zero, so the kernel picks a free port as it does in the constructor.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(port) + "/";
}

void TestHttpService::acceptLoop() {
    for (;;) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        // Listed under the same lock as the stopping_ check and before the worker can finish, so
        // the destructor finds each connection that is still being served.
        openFds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

// The mutex is held only for short steps, never across recv, a delay or send, so a slow client
// does not hold up the other connections.
void TestHttpService::serve(int fd) {
    // A recv gives up after five seconds of silence, so a client that stops sending does not keep
    // its worker for good. The limit is for each recv, not for the whole request.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    RecordedRequest req;
    std::string& raw = req.raw;
    char buf[16384];
    std::size_t headEnd = std::string::npos;
    // False stands for end of stream, error and timeout alike. raw refers to req.raw, so what is
    // read here is also what gets recorded.
    auto readMore = [&]() {
        ssize_t n;
        do {
            n = ::recv(fd, buf, sizeof buf, 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        raw.append(buf, static_cast<std::size_t>(n));
        return true;
    };
    // The number leaves openFds_ before it is closed, both under the mutex: the kernel may reuse
    // it at once, and the destructor would then shut down an unrelated socket.
    auto finishConnection = [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        std::erase(openFds_, fd);
        ::close(fd);
    };
    // A connection that ends before the blank line is closed without a record, an answer or a
    // change to the counters.
    while ((headEnd = raw.find("\r\n\r\n")) == std::string::npos) {
        if (!readMore()) {
            finishConnection();
            return;
        }
    }
    std::string head = raw.substr(0, headEnd);
    std::size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    {
        // For "POST /a?x=1 HTTP/1.1" the spaces are at 4 and 11, so the target is the 6 characters
        // from 5, split at "?" into "/a" and "x=1". With a single space both positions coincide
        // and the target is empty.
        std::size_t a = requestLine.find(' ');
        std::size_t b = requestLine.rfind(' ');
        req.method = requestLine.substr(0, a);
        req.target = a == b ? std::string() : requestLine.substr(a + 1, b - a - 1);
        req.version = requestLine.substr(b + 1);
        std::size_t q = req.target.find('?');
        req.path = req.target.substr(0, q);
        req.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
    }
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        std::size_t colon = line.find(':');
        // A line without a colon is left out of headers but remains in raw. Spaces and tabs are
        // dropped only in front of the value.
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            std::size_t s = value.find_first_not_of(" \t");
            req.headers.emplace_back(line.substr(0, colon), s == std::string::npos ? "" : value.substr(s));
        }
        pos = end + 2;
    }
    Reply reply;
    bool chunked = false;
    if (auto te = req.header("Transfer-Encoding"); te && sameName(*te, "chunked")) chunked = true;
    // Stays zero without a Content-Length, and strtoull also gives zero for text that does not
    // start with a number; the body is then empty.
    std::size_t length = 0;
    if (auto cl = req.header("Content-Length")) length = std::strtoull(cl->c_str(), nullptr, 10);
    // A chunked body is not awaited: bytes that came along with the head stay in raw, and body
    // remains empty.
    if (!chunked) {
        // The body starts at headEnd + 4, after the blank line. If the client stops early, the
        // shorter body is recorded and answered all the same.
        while (raw.size() < headEnd + 4 + length) {
            if (!readMore()) break;
        }
        req.body = raw.substr(headEnd + 4, length);
    }
    req.arrival = std::chrono::steady_clock::now();
    {
        // Recording the request and taking its reply are one locked step, so with parallel clients
        // the order in requests_ is also the order in which a path's replies are handed out.
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(req);
        ++inFlight_;
        maxInFlight_ = std::max(maxInFlight_, inFlight_);
        // Checked before the script, so a refused request does not use up a reply meant for its
        // path.
        if (chunked) {
            reply = Reply::withStatus(411, "chunked bodies are not accepted");
        } else if (auto it = scripts_.find(req.path); it != scripts_.end() && !it->second.empty()) {
            reply = it->second.front();
            it->second.pop_front();
        } else {
            reply = default_;
        }
    }
    // Announced before the delay and the hold, so waitForRequests can return while the replies are
    // still pending.
    cv_.notify_all();
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    if (reply.hold) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return released_ || stopping_; });
    }
    // Out of flight before the answer is written: a client that has read its answer may send the
    // next request at once, and this thread may not have run again by then.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --inFlight_;
    }
    if (!reply.dropConnection) {
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
        bool haveLength = false;
        for (const auto& [k, v] : reply.headers) {
            // A scripted Content-Length replaces the computed one, so a reply can announce a
            // length other than what is sent.
            if (sameName(k, "Content-Length")) haveLength = true;
            out += k + ": " + v + "\r\n";
        }
        // With a body of 5 bytes and fillTo 100000, the total is 100000 and the loop below adds
        // pieces of 65536 and 34459 bytes.
        const std::size_t total = std::max(reply.body.size(), reply.fillTo);
        if (!haveLength) out += "Content-Length: " + std::to_string(total) + "\r\n";
        out += "Connection: close\r\n\r\n";
        out += reply.body;
        bool sent = sendAll(fd, out);
        const std::string piece(64 << 10, 'x');
        for (std::size_t done = reply.body.size(); sent && done < total; done += piece.size())
            sent = sendAll(fd, piece.substr(0, std::min(piece.size(), total - done)));
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Dropped connections and failed writes count too, so waitForAnswers does not wait in vain
        // for them.
        ++answered_;
    }
    cv_.notify_all();
    ::shutdown(fd, SHUT_WR);
    finishConnection();
}

std::optional<std::string> gunzip(const std::string& bytes) {
    z_stream zs{};
    // 15 is the largest window size; adding 32 makes zlib detect a gzip or a zlib header by
    // itself.
    if (inflateInit2(&zs, 15 + 32) != Z_OK) return std::nullopt;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    std::string out;
    char buf[16384];
    int rc;
    do {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buf, sizeof buf - zs.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&zs);
    // Truncated input stops making progress and leaves the loop with Z_BUF_ERROR. Bytes after the
    // end of the stream are refused as well, so a second gzip member gives nothing.
    if (rc != Z_STREAM_END || zs.avail_in != 0) return std::nullopt;
    return out;
}

std::optional<std::vector<MultipartPart>> splitMultipart(const std::string& body,
                                                         const std::string& boundary) {
    const std::string delim = "--" + boundary;
    std::vector<MultipartPart> parts;
    std::size_t pos = 0;
    for (;;) {
        // At the top of each round pos is at a delimiter; a round consumes it, one header block
        // and one value. Text before the first delimiter is therefore refused.
        if (body.compare(pos, delim.size(), delim) != 0) return std::nullopt;
        pos += delim.size();
        // The closing line must be the very end of the body. On its own it gives an empty list,
        // not nothing.
        if (body.compare(pos, 4, "--\r\n") == 0) {
            if (pos + 4 != body.size()) return std::nullopt;
            return parts;
        }
        if (body.compare(pos, 2, "\r\n") != 0) return std::nullopt;
        pos += 2;
        std::size_t headEnd = body.find("\r\n\r\n", pos);
        if (headEnd == std::string::npos) return std::nullopt;
        MultipartPart part;
        // The + 2 keeps the CR LF of the last header line. The loop below relies on it: each line
        // finds its end inside the block, and p stops exactly at headEnd + 2.
        part.rawHeaders = body.substr(pos, headEnd + 2 - pos);
        std::size_t p = pos;
        while (p < headEnd + 2) {
            std::size_t e = body.find("\r\n", p);
            std::string line = body.substr(p, e - p);
            p = e + 2;
            std::size_t colon = line.find(':');
            if (colon == std::string::npos) return std::nullopt;
            std::string name = line.substr(0, colon);
            std::string value = line.substr(colon + 1);
            if (!value.empty() && value[0] == ' ') value.erase(0, 1);
            if (sameName(name, "Content-Type")) part.contentType = value;
            if (sameName(name, "Content-Disposition")) {
                auto field = [&](const std::string& key) -> std::optional<std::string> {
                    std::string marker = key + "=\"";
                    std::size_t k = value.find(marker);
                    if (k == std::string::npos) return std::nullopt;
                    std::size_t start = k + marker.size();
                    std::size_t end = value.find('"', start);
                    if (end == std::string::npos) return std::nullopt;
                    return value.substr(start, end - start);
                };
                // A missing name becomes an empty string but a missing filename stays unset, which
                // tells a plain field from a file whose name is empty.
                part.name = field("name").value_or("");
                part.filename = field("filename");
            }
        }
        std::size_t valueStart = headEnd + 4;
        // A value may contain CR LF; only CR LF directly followed by the delimiter ends it.
        std::size_t next = body.find("\r\n" + delim, valueStart);
        if (next == std::string::npos) return std::nullopt;
        part.value = body.substr(valueStart, next - valueStart);
        parts.push_back(std::move(part));
        // Steps over the CR LF but not the delimiter, which the next round checks.
        pos = next + 2;
    }
}

}  // namespace testhttp
