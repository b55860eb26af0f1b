#include "platform/net/http.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <strings.h>

#include <cctype>
#include <cstring>
#include <mutex>

#include "platform/dispatch/dispatch_queue.h"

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

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Must come before anything else starts OpenSSL, or its exit-time clean-up is already set.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

}  // namespace

void prepareNetworking() { globalInit(); }

namespace {

struct Transfer {
    HttpResponse response;
    const std::atomic<bool>* cancel = nullptr;
    std::size_t maxBody = 0;
    bool tooLong = false;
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
    globalInit();
    HttpResult result;
    if (cancel && cancel->load()) {
        result.error = Error(kURLErrorDomain, kURLErrorCancelled, "cancelled");
        return result;
    }
    CURL* curl = curl_easy_init();
    if (!curl) {
        result.error = Error(kURLErrorDomain, kURLErrorUnknown, "the transfer could not be set up");
        return result;
    }
    Transfer t;
    t.cancel = cancel;
    t.maxBody = request.maxBodyBytes;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    if (request.acceptEncoding) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, request.acceptEncoding->c_str());
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 16L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A request made over https never follows a redirect to plain http: a 307 or 308 would send
    // its body again, in clear.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, redirectProtocolsForURL(request.url));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeoutSeconds * 1000));
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

    if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
        if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
    }
    static const std::string kNoBody;
    if (request.method != "GET" && request.method != "HEAD") {
        // curl reads the body during the transfer: it must outlive curl_easy_perform.
        const std::string* body = request.body ? &*request.body : &kNoBody;
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    }

    curl_slist* headers = nullptr;
    bool haveContentType = false;
    for (const auto& [k, v] : request.headers) {
        if (sameName(k, "Content-Type")) haveContentType = true;
        std::string line = v.empty() ? k + ";" : k + ": " + v;
        headers = curl_slist_append(headers, line.c_str());
    }
    // No content type unless the caller gave one, and no "100-continue" round trip.
    if (!haveContentType) headers = curl_slist_append(headers, "Content-Type:");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    char* effective = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    if (code == CURLE_OK) {
        t.response.statusCode = status;
        t.response.url = effective ? effective : request.url;
        result.response = std::move(t.response);
    } else {
        if (cancel && cancel->load()) code = CURLE_ABORTED_BY_CALLBACK;
        std::string text = errbuf[0] ? errbuf : curl_easy_strerror(code);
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
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return result;
}

std::shared_ptr<HttpTask> HttpTask::start(HttpRequest request, Completion completion) {
    auto task = std::shared_ptr<HttpTask>(new HttpTask());
    auto flag = task->cancelled_;
    networkQueue()->async([request = std::move(request), completion = std::move(completion), flag] {
        HttpResult result = performHttpRequest(request, flag.get());
        if (completion) completion(result);
    });
    return task;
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

