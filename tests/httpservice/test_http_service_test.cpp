// The test HTTP service itself: exact bytes recorded, scripted replies in order, refusals.
#include "tests/httpservice/test_http_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "tests/support/test_support.h"

namespace testhttp {
namespace {

// Sends raw bytes and returns everything the service answers.
std::string exchange(int port, const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    // Reading goes on until recv reports the end of the stream, which works because the service
    // closes after each answer. A dropped connection gives an empty string.
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

TEST(TestHttpService, RecordsEveryByteAndAnswersFromItsScript) {
    TestHttpService service;
    service.script("/a", Reply::withStatus(201, "first"));
    service.script("/a", Reply::withStatus(400, "second"));
    service.setDefaultReply(Reply::withStatus(200, "default"));
    // The two spaces before "spaced value", the odd case of X-Odd and the query are there for the
    // checks on trimming, header lookup and path splitting below.
    const std::string request =
        "POST /a?x=1 HTTP/1.1\r\nHost: here\r\nX-Odd:  spaced value\r\nContent-Length: 5\r\n\r\nhello";
    std::string answer = exchange(service.port(), request);
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(answer.rfind("HTTP/1.1 201 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\n\r\nfirst"), std::string::npos);
    // Scripts are looked up without the query, so the POST to /a?x=1 used up "first". This GET
    // takes "second", and the next finds the queue empty.
    EXPECT_NE(exchange(service.port(), "GET /a HTTP/1.1\r\n\r\n").find("second"), std::string::npos);
    EXPECT_NE(exchange(service.port(), "GET /a HTTP/1.1\r\n\r\n").find("default"), std::string::npos);

    // No wait is needed: a request is recorded before its answer is written, so all three are in
    // once the exchanges have returned.
    auto reqs = service.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].raw, request);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/a");
    EXPECT_EQ(reqs[0].query, "x=1");
    EXPECT_EQ(reqs[0].header("x-odd"), "spaced value");
    EXPECT_EQ(reqs[0].body, "hello");
}

TEST(TestHttpService, RefusesChunkedBodiesAndCanDropOrRedirect) {
    TestHttpService service;
    std::string answer = exchange(
        service.port(), "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 411 ", 0), 0u) << answer;

    Reply drop;
    drop.dropConnection = true;
    service.script("/drop", drop);
    // An empty result means that the connection closed without even a status line.
    EXPECT_EQ(exchange(service.port(), "GET /drop HTTP/1.1\r\n\r\n"), "");

    service.script("/old", Reply::redirect("/new"));
    service.script("/new", Reply::withStatus(200, "moved here"));
    DUDIR_NEED_PROGRAMS("curl");
    std::string out;
    // -L makes curl follow the Location header, which it resolves against the same host and port.
    // --noproxy keeps a proxy from the environment out of the loopback request.
    ASSERT_EQ(testsupport::runCommand("curl -s -L --noproxy '*' " + service.baseURL() + "old", &out), 0);
    EXPECT_EQ(out, "moved here");
}

TEST(TestHttpService, HeldRepliesShowHowManyRequestsRunAtOnce) {
    TestHttpService service;
    Reply held = Reply::withStatus(200, "x");
    held.hold = true;
    service.setDefaultReply(held);
    std::vector<std::thread> clients;
    for (int i = 0; i < 3; ++i)
        clients.emplace_back([&] { exchange(service.port(), "GET /h HTTP/1.1\r\n\r\n"); });
    // A request is recorded and counted as in flight under one lock, and the hold keeps it there,
    // so the 3 below is exact and not a matter of timing.
    ASSERT_TRUE(service.waitForRequests(3));
    EXPECT_EQ(service.inFlight(), 3);
    service.release();
    for (auto& c : clients) c.join();
    // The joined clients have their answers, but answered_ rises only after the write, so the last
    // count may still be on its way.
    EXPECT_TRUE(service.waitForAnswers(3));
    EXPECT_EQ(service.maxInFlight(), 3);
    EXPECT_EQ(service.inFlight(), 0);
}

TEST(TestHttpService, MultipartAndGzipHelpers) {
    // The second value contains a CR LF of its own, which must not end the part.
    auto parts = splitMultipart(
        "--B\r\nContent-Disposition: form-data; name=\"a\"\r\nContent-Type: text\r\n\r\n1\r\n"
        "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.log\"\r\nContent-Type: "
        "text/plain\r\n\r\n"
        "two\r\nlines\r\n--B--\r\n",
        "B");
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ((*parts)[0].name, "a");
    EXPECT_EQ((*parts)[0].value, "1");
    EXPECT_FALSE((*parts)[0].filename);
    EXPECT_EQ((*parts)[1].filename, "x.log");
    EXPECT_EQ((*parts)[1].contentType, "text/plain");
    EXPECT_EQ((*parts)[1].value, "two\r\nlines");
    // These two fail for different reasons: the first has no blank line after its headers, the
    // second has text after the closing line.
    EXPECT_FALSE(splitMultipart("--B\r\nno end", "B"));
    EXPECT_FALSE(splitMultipart("--B--\r\ntrailing", "B"));
    EXPECT_FALSE(gunzip("not gzip"));
}

}  // namespace
}  // namespace testhttp
