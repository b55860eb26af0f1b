#include "platform/net/http.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <strings.h>
#include <sys/socket.h>

#include <cctype>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>

#include "platform/dispatch/dispatch_queue.h"
#include "platform/foundation/library.h"

namespace platform {

namespace {

bool sameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

std::optional<std::string> findHeader(const HttpHeaders& headers, const std::string& name) {
    for (const auto& [k, v] : headers)
        if (sameName(k, name)) return v;
    return std::nullopt;
}

void prepareOpenSSL() {
    static std::once_flag once;
    // Must come before anything else starts OpenSSL, or its exit-time clean-up is already set.
    std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); });
}

// The functions of libcurl the transfers use, resolved from the library opened for them.
struct CurlApi {
    CURLcode (*globalInit)(long);
    void (*globalCleanup)();
    CURL* (*easyInit)();
    CURLcode (*easySetopt)(CURL*, CURLoption, ...);
    CURLcode (*easyPerform)(CURL*);
    CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...);
    const char* (*easyStrerror)(CURLcode);
    void (*easyCleanup)(CURL*);
    curl_slist* (*slistAppend)(curl_slist*, const char*);
    void (*slistFreeAll)(curl_slist*);
};

// libcurl and the score of libraries it brings (TLS, LDAP, SSH, Kerberos, IDN...) are loaded while
// transfers run and for a short while after the last one ends, then cleaned up and closed, so the
// process does not carry them between its rare transfers. The transfers in progress are counted;
// the close happens only with none running, and a transfer starting meanwhile waits for the close
// to end and loads the library again.
class CurlLibrary {
  public:
    static CurlLibrary& shared() {
        // Never destroyed: the closing thread and transfers may still run while the process ends.
        static auto* library = new CurlLibrary();
        return *library;
    }

    // The functions, the library loaded and counted as in use until release(); null with `error`
    // set when it cannot be loaded (the next acquire tries again).
    const CurlApi* acquire(std::string* error) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!handle_ && !load(error)) return nullptr;
        ++active_;
        return &api_;
    }

    // `resolverMayRun`: the transfer ended while libcurl's resolver thread may still be running
    // in the library (a timeout or cancel during the name lookup; that thread is left to finish on
    // its own), so the library must stay.
    void release(bool resolverMayRun) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (resolverMayRun) pinned_ = true;
        --active_;
        lastEnd_ = std::chrono::steady_clock::now();
        startCloser();
        changed_.notify_all();
    }

    void setIdleDelay(std::chrono::milliseconds delay) {
        std::lock_guard<std::mutex> lock(mutex_);
        idleDelay_ = delay;
        changed_.notify_all();
    }

    bool loaded() {
        std::lock_guard<std::mutex> lock(mutex_);
        return handle_ != nullptr;
    }

  private:
    // With mutex_ held.
    bool load(std::string* error) {
        std::string why;
        void* handle = openLibrary(DUDIR_CURL_SONAME, &why);
        CurlApi api{};
        bool complete = handle != nullptr;
        auto resolve = [&](auto& function, const char* name) {
            if (!complete) return;
            void* address = librarySymbol(handle, name, &why);
            if (!address) complete = false;
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(address);
        };
        resolve(api.globalInit, "curl_global_init");
        resolve(api.globalCleanup, "curl_global_cleanup");
        resolve(api.easyInit, "curl_easy_init");
        resolve(api.easySetopt, "curl_easy_setopt");
        resolve(api.easyPerform, "curl_easy_perform");
        resolve(api.easyGetinfo, "curl_easy_getinfo");
        resolve(api.easyStrerror, "curl_easy_strerror");
        resolve(api.easyCleanup, "curl_easy_cleanup");
        resolve(api.slistAppend, "curl_slist_append");
        resolve(api.slistFreeAll, "curl_slist_free_all");
        if (complete && api.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            complete = false;
            why = "libcurl could not be set up";
        }
        if (!complete) {
            if (handle) closeLibrary(handle);
            if (error) *error = "the network library is not available: " + why;
            return false;
        }
        handle_ = handle;
        api_ = api;
        lastEnd_ = std::chrono::steady_clock::now();
        startCloser();
        return true;
    }

    // With mutex_ held. When no thread can be started the library stays until a later try.
    void startCloser() {
        if (closerRunning_ || pinned_ || !handle_) return;
        try {
            startThread("dudir.net.close", [this] { closeWhenIdle(); }).detach();
            closerRunning_ = true;
        } catch (const std::system_error&) {
        }
    }

    // The closing thread: it runs while the library is loaded and closes it once no transfer has
    // run for the idle delay.
    void closeWhenIdle() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (pinned_) {
                closerRunning_ = false;
                return;
            }
            if (active_ > 0) {
                changed_.wait(lock);
                continue;
            }
            const auto due = lastEnd_ + idleDelay_;
            if (std::chrono::steady_clock::now() < due) {
                changed_.wait_until(lock, due);
                continue;
            }
            // Under the lock: a transfer starting now waits here and then loads the library again.
            api_.globalCleanup();
            closeLibrary(handle_);
            handle_ = nullptr;
            api_ = CurlApi{};
            closerRunning_ = false;
            return;
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    void* handle_ = nullptr;
    CurlApi api_{};
    int active_ = 0;
    bool pinned_ = false;
    bool closerRunning_ = false;
    std::chrono::steady_clock::time_point lastEnd_;
    std::chrono::milliseconds idleDelay_ = kNetworkLibraryIdleDelay;
};

// Holds the library in use for one transfer.
class CurlUse {
  public:
    explicit CurlUse(std::string* error) : api_(CurlLibrary::shared().acquire(error)) {}
    ~CurlUse() {
        if (api_) CurlLibrary::shared().release(resolverMayRun_);
    }
    CurlUse(const CurlUse&) = delete;
    CurlUse& operator=(const CurlUse&) = delete;

    const CurlApi* api() const { return api_; }
    void resolverMayRun() { resolverMayRun_ = true; }

  private:
    const CurlApi* api_;
    bool resolverMayRun_ = false;
};

}  // namespace

void prepareNetworking() { prepareOpenSSL(); }

void setNetworkLibraryIdleDelay(std::chrono::milliseconds delay) { CurlLibrary::shared().setIdleDelay(delay); }

bool networkLibraryLoaded() { return CurlLibrary::shared().loaded(); }

namespace {

struct Transfer {
    HttpResponse response;
    const std::atomic<bool>* cancel = nullptr;
    std::size_t maxBody = 0;
    bool tooLong = false;
    bool lookupPending = false;  // a name lookup started and no connection was opened since
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::string line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response (after a redirect or an interim answer): only the last one counts.
        t->response.headers.clear();
        t->response.body.clear();
        return n;
    }
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        std::size_t start = value.find_first_not_of(" \t");
        value = start == std::string::npos ? std::string() : value.substr(start);
        t->response.headers.emplace_back(std::move(name), std::move(value));
    }
    return n;
}

std::size_t onData(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (t->maxBody && t->response.body.size() + size * count > t->maxBody) {
        t->tooLong = true;
        return 0;  // ends the transfer
    }
    t->response.body.append(data, size * count);
    return size * count;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return (t->cancel && t->cancel->load()) ? 1 : 0;
}

int onResolverStart(void*, void*, void* user) {
    static_cast<Transfer*>(user)->lookupPending = true;
    return 0;
}

// Opens the connection's socket as curl would (not inherited by programs the process starts); the
// name lookup before it has ended.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
    static_cast<Transfer*>(user)->lookupPending = false;
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

long errorCode(CURLcode code) {
    switch (code) {
        case CURLE_ABORTED_BY_CALLBACK:
            return kURLErrorCancelled;
        case CURLE_OPERATION_TIMEDOUT:
            return kURLErrorTimedOut;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return kURLErrorCannotFindHost;
        case CURLE_COULDNT_CONNECT:
            return kURLErrorCannotConnectToHost;
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
            return kURLErrorNetworkConnectionLost;
        case CURLE_UNSUPPORTED_PROTOCOL:
            return kURLErrorUnsupportedURL;
        case CURLE_URL_MALFORMAT:
            return kURLErrorBadURL;
        default:
            return kURLErrorUnknown;
    }
}

std::shared_ptr<DispatchQueue> networkQueue() {
    // Lives for the whole process: a transfer may still finish, or start another, while the process ends.
    static auto* queue = new std::shared_ptr<DispatchQueue>(DispatchQueue::concurrent("org.dudir.network", 8));
    return *queue;
}

}  // namespace

const char* redirectProtocolsForURL(const std::string& url) {
    std::string scheme = url.substr(0, 6);
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return scheme == "https:" ? "https" : "http,https";
}

std::optional<std::string> HttpRequest::header(const std::string& name) const {
    return findHeader(headers, name);
}

void HttpRequest::setHeader(const std::string& name, const std::string& value) {
    for (auto& [k, v] : headers) {
        if (sameName(k, name)) {
            v = value;
            return;
        }
    }
    headers.emplace_back(name, value);
}

std::optional<std::string> HttpResponse::header(const std::string& name) const {
    return findHeader(headers, name);
}

HttpResult performHttpRequest(const HttpRequest& request, const std::atomic<bool>* cancel) {
    prepareOpenSSL();
    HttpResult result;
    if (cancel && cancel->load()) {
        result.error = Error(kURLErrorDomain, kURLErrorCancelled, "cancelled");
        return result;
    }
    std::string unavailable;
    CurlUse use(&unavailable);
    const CurlApi* api = use.api();
    if (!api) {
        result.error = Error(kURLErrorDomain, kURLErrorUnknown, unavailable);
        return result;
    }
    CURL* curl = api->easyInit();
    if (!curl) {
        result.error = Error(kURLErrorDomain, kURLErrorUnknown, "the transfer could not be set up");
        return result;
    }
    Transfer t;
    t.cancel = cancel;
    t.maxBody = request.maxBodyBytes;
    char errbuf[CURL_ERROR_SIZE] = {0};
    api->easySetopt(curl, CURLOPT_URL, request.url.c_str());
    api->easySetopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    api->easySetopt(curl, CURLOPT_NOSIGNAL, 1L);
    api->easySetopt(curl, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    if (request.acceptEncoding) api->easySetopt(curl, CURLOPT_ACCEPT_ENCODING, request.acceptEncoding->c_str());
    api->easySetopt(curl, CURLOPT_MAXREDIRS, 16L);
    api->easySetopt(curl, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    api->easySetopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A request made over https never follows a redirect to plain http: a 307 or 308 would send
    // its body again, in clear.
    api->easySetopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, redirectProtocolsForURL(request.url));
    api->easySetopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeoutSeconds * 1000));
    api->easySetopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    api->easySetopt(curl, CURLOPT_HEADERDATA, &t);
    api->easySetopt(curl, CURLOPT_WRITEFUNCTION, onData);
    api->easySetopt(curl, CURLOPT_WRITEDATA, &t);
    api->easySetopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    api->easySetopt(curl, CURLOPT_XFERINFODATA, &t);
    api->easySetopt(curl, CURLOPT_NOPROGRESS, 0L);
    api->easySetopt(curl, CURLOPT_RESOLVER_START_FUNCTION, onResolverStart);
    api->easySetopt(curl, CURLOPT_RESOLVER_START_DATA, &t);
    api->easySetopt(curl, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    api->easySetopt(curl, CURLOPT_OPENSOCKETDATA, &t);

    if (request.method == "GET") {
        api->easySetopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        api->easySetopt(curl, CURLOPT_NOBODY, 1L);
    } else {
        if (request.method != "POST") api->easySetopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        api->easySetopt(curl, CURLOPT_POST, 1L);
    }
    static const std::string kNoBody;
    if (request.method != "GET" && request.method != "HEAD") {
        // curl reads the body during the transfer: it must outlive curl_easy_perform.
        const std::string* body = request.body ? &*request.body : &kNoBody;
        api->easySetopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        api->easySetopt(curl, CURLOPT_POSTFIELDS, body->data());
    }

    curl_slist* headers = nullptr;
    bool haveContentType = false;
    for (const auto& [k, v] : request.headers) {
        if (sameName(k, "Content-Type")) haveContentType = true;
        std::string line = v.empty() ? k + ";" : k + ": " + v;
        headers = api->slistAppend(headers, line.c_str());
    }
    // No content type unless the caller gave one, and no "100-continue" round trip.
    if (!haveContentType) headers = api->slistAppend(headers, "Content-Type:");
    headers = api->slistAppend(headers, "Expect:");
    api->easySetopt(curl, CURLOPT_HTTPHEADER, headers);

    CURLcode code = api->easyPerform(curl);
    long status = 0;
    api->easyGetinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    char* effective = nullptr;
    api->easyGetinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    // A name lookup cut short (the transfer timed out or was cancelled during it) leaves libcurl's
    // resolver thread to finish by itself, running the library's code.
    if (t.lookupPending && code != CURLE_OK && code != CURLE_COULDNT_RESOLVE_HOST &&
        code != CURLE_COULDNT_RESOLVE_PROXY)
        use.resolverMayRun();
    if (code == CURLE_OK) {
        t.response.statusCode = status;
        t.response.url = effective ? effective : request.url;
        result.response = std::move(t.response);
    } else {
        if (cancel && cancel->load()) code = CURLE_ABORTED_BY_CALLBACK;
        std::string text = errbuf[0] ? errbuf : api->easyStrerror(code);
        result.error = t.tooLong ? Error(kURLErrorDomain, kURLErrorDataLengthExceedsMaximum,
                                         "the answer is longer than the limit of this request")
                                 : Error(kURLErrorDomain, errorCode(code), text);
        if (status > 0) {
            t.response.statusCode = status;
            t.response.url = effective ? effective : request.url;
            t.response.body.clear();
            result.response = std::move(t.response);
        }
    }
    api->slistFreeAll(headers);
    api->easyCleanup(curl);
    return result;
}

namespace {

// The tasks whose completion has not returned yet.
struct RunningTasks {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
};

RunningTasks& runningTasks() {
    static auto* r = new RunningTasks;  // never destroyed: a task may end while the process exits
    return *r;
}

}  // namespace

std::shared_ptr<HttpTask> HttpTask::start(HttpRequest request, Completion completion) {
    auto task = std::shared_ptr<HttpTask>(new HttpTask());
    auto flag = task->cancelled_;
    {
        std::lock_guard<std::mutex> lock(runningTasks().mutex);
        ++runningTasks().count;
    }
    networkQueue()->async([request = std::move(request), completion = std::move(completion), flag] {
        HttpResult result = performHttpRequest(request, flag.get());
        if (completion) completion(result);
        RunningTasks& r = runningTasks();
        std::lock_guard<std::mutex> lock(r.mutex);
        --r.count;
        r.changed.notify_all();
    });
    return task;
}

int HttpTask::running() {
    std::lock_guard<std::mutex> lock(runningTasks().mutex);
    return runningTasks().count;
}

bool HttpTask::waitUntilNoneRuns(std::chrono::milliseconds timeout) {
    RunningTasks& r = runningTasks();
    std::unique_lock<std::mutex> lock(r.mutex);
    return r.changed.wait_for(lock, timeout, [&] { return r.count == 0; });
}

std::string urlByAppendingPathComponent(const std::string& base, const std::string& component) {
    if (component.empty()) return base;
    static const char* kHex = "0123456789ABCDEF";
    std::string escaped;
    for (unsigned char c : component) {
        bool allowed = std::isalnum(c) || (c != 0 && std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr);
        if (allowed && c < 0x80) {
            escaped += static_cast<char>(c);
        } else {
            escaped += '%';
            escaped += kHex[c >> 4];
            escaped += kHex[c & 15];
        }
    }
    std::string url = base;
    if (url.empty() || url.back() != '/') url += '/';
    std::size_t skip = 0;
    while (skip < escaped.size() && escaped[skip] == '/') ++skip;
    url += escaped.substr(skip);
    return url;
}

}  // namespace platform

