// The library's HTTP client against the test service on 127.0.0.1: exact request bytes, the
// one-at-a-time queue, results, redirects and cancellation; curl beside it as the counterpart.
#include "sdk/core/http_client.h"

#include <atomic>
#include <thread>

#include "sdk_test_support.h"
#include "tests/httpservice/test_http_service.h"

namespace sdktest {
namespace {

using platform::MainLoop;
using sdk::RVZHTTPOperation;
using sdk::RVZParameters;
using sdk::RVZRedodoVizClient;
using testhttp::Reply;
using testhttp::TestHttpService;

// Long enough for a loaded machine; a wait ends as soon as what it waits for has happened.
constexpr platform::Nanos kWait = 30 * platform::kNanosPerSecond;

// Sends requests through the client to a service run by the test and compares both ends: what the
// service received and what the completion was given. A test passes `record(out)` as the
// completion, runs the main loop with `pumpUntil` until `out.called` is set, and then reads the
// Outcome and `service_.requests()`. Completions arrive through that loop, so a test that merely
// slept would not see them. A reply marked `hold` stays open until `release()`, which gives the
// queue and cancellation tests a moment with a transfer under way.
struct Outcome {
    bool called = false;
    bool onMain = false;
    std::optional<std::string> data;
    std::optional<platform::Error> error;
    long status = 0;
};

// The closure keeps a reference to `out`, so the Outcome must outlive the operation or its
// cancellation. The status is copied here, while the operation is at hand.
RVZHTTPOperation::Completion record(Outcome& out) {
    return [&out](RVZHTTPOperation& op, const std::optional<std::string>& data,
                  const std::optional<platform::Error>& error) {
        out.called = true;
        out.onMain = MainLoop::main().isMainThread();
        out.data = data;
        out.error = error;
        out.status = op.statusCode();
    };
}

// Runs the main loop on the calling thread until the condition holds or `kWait` has passed.
// Callers assert the result: after a timeout the Outcome would still hold its default values, and
// the checks that follow would mislead.
bool pumpUntil(const std::function<bool()>& pred) {
    return MainLoop::main().runUntil(pred, kWait);
}

class HttpClientTest : public SdkTest {
  protected:
    // GoogleTest builds a new fixture for each test, so scripts and recorded requests do not carry
    // over. A client local to a test body is destroyed before this service.
    TestHttpService service_;
};

// Requests are built here but not sent, so the host name is not looked up.
TEST_F(HttpClientTest, MultipartBodiesAreBuiltByteForByte) {
    RVZRedodoVizClient client("http://h.example/");
    // The header names the boundary ----FOO. In the body two more dashes stand before it, which
    // makes ------FOO, and the closing line adds two at the end.
    auto one = client.requestWithMethod("POST", std::string("api/x"), RVZParameters{{"a", "1"}});
    EXPECT_EQ(one.url, "http://h.example/api/x");
    EXPECT_EQ(one.header("Content-type"), "multipart/form-data; boundary=----FOO");
    ASSERT_TRUE(one.body);
    EXPECT_EQ(*one.body,
              "------FOO\r\nContent-Disposition: form-data; name=\"a\"\r\nContent-Type: "
              "text\r\n\r\n1\r\n------FOO--\r\n");

    // An empty list of parameters still makes a multipart body, made up of the closing line alone,
    // and keeps the content type. No list at all, as in the next request, gives neither.
    auto empty = client.requestWithMethod("POST", std::string("api/x"), RVZParameters{});
    EXPECT_EQ(empty.body, "------FOO--\r\n");
    EXPECT_TRUE(empty.header("Content-type"));

    auto none = client.requestWithMethod("POST", std::string("api/x"), std::nullopt);
    EXPECT_FALSE(none.body);
    EXPECT_FALSE(none.header("Content-type"));
    EXPECT_EQ(none.method, "POST");

    // The length is spelled out because the text starts with a zero byte, where a C string would
    // end: 4 bytes and the 9 of ------FOO make 13. The value has to come through untouched, even
    // the part that resembles a boundary.
    std::string binary("\x00\xff\r\n------FOO", 13);
    EXPECT_EQ(
        RVZRedodoVizClient::dataWithPostValue(binary, "xml", "text/xml", "BOUND", std::string("crash.xml")),
        "--BOUND\r\nContent-Disposition: form-data; name=\"xml\"; filename=\"crash.xml\"\r\n"
        "Content-Type: text/xml\r\nContent-Transfer-Encoding: binary\r\n\r\n" +
            binary + "\r\n");
    // A quotation mark or a line break in a name cannot break out of the part's header.
    EXPECT_EQ(
        RVZRedodoVizClient::dataWithPostValue("v", "a\"\r\nX: y", "B"),
        "--B\r\nContent-Disposition: form-data; name=\"a%22%0D%0AX: y\"\r\nContent-Type: text\r\n\r\nv\r\n");
}

// Parameters are joined to the URL in the order given. Inside a value a space, & and = are
// escaped, or "a b&c=d" would read as a second parameter, while the colons of a time stamp stay.
// Without a path the query goes straight onto the base URL, whose own path /base/ is kept.
TEST_F(HttpClientTest, GetParametersBecomeTheQuery) {
    RVZRedodoVizClient client("http://h.example/base/");
    struct Case {
        std::optional<std::string> path;
        std::optional<RVZParameters> params;
        std::string url;
    } cases[] = {
        {std::string("api/2/apps/id"), RVZParameters{{"format", "json"}, {"sdk", "DodaruVAR"}},
         "http://h.example/base/api/2/apps/id?format=json&sdk=DodaruVAR"},
        {std::string("a?b=1"), RVZParameters{{"c", "2"}}, "http://h.example/base/a%3Fb=1&c=2"},
        {std::string("feed"), std::nullopt, "http://h.example/base/feed"},
        {std::nullopt, RVZParameters{{"k", "v"}}, "http://h.example/base/?k=v"},
        // Texts that are not URL-safe are escaped instead of making a broken URL.
        {std::string("p"), RVZParameters{{"q", "a b&c=d"}}, "http://h.example/base/p?q=a%20b%26c%3Dd"},
        {std::string("p"), RVZParameters{{"t", "2024-05-01T12:00:00"}},
         "http://h.example/base/p?t=2024-05-01T12:00:00"},
    };
    for (const auto& c : cases) {
        auto r = client.requestWithMethod("GET", c.path, c.params);
        EXPECT_EQ(r.url, c.url);
        // A GET carries its parameters in the URL, so it gets no body and no content type either.
        EXPECT_FALSE(r.body);
        EXPECT_FALSE(r.header("Content-type"));
    }
}

// Follows one request all the way: the bytes the service read, then the status and body that reach
// the completion on the main thread.
TEST_F(HttpClientTest, APostArrivesExactlyAsBuilt) {
    service_.setDefaultReply(Reply::withStatus(201, "created"));
    RVZRedodoVizClient client(service_.baseURL());
    Outcome out;
    client.postPath(std::string("api/3/apps/abc/integration"), RVZParameters{{"a", "1"}, {"b", "two words"}},
                    record(out));
    ASSERT_TRUE(pumpUntil([&] { return out.called; }));
    EXPECT_TRUE(out.onMain);
    EXPECT_EQ(out.status, 201);
    EXPECT_EQ(out.data, "created");
    EXPECT_FALSE(out.error);

    auto reqs = service_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/3/apps/abc/integration");
    // Searched in the raw bytes because header names are matched without regard to case; a lookup
    // would not show how the name was spelled.
    EXPECT_NE(r.raw.find("\r\nContent-type: multipart/form-data; boundary=----FOO\r\n"), std::string::npos)
        << r.raw;
    EXPECT_EQ(
        r.body,
        "------FOO\r\nContent-Disposition: form-data; name=\"a\"\r\nContent-Type: text\r\n\r\n1\r\n"
        "------FOO\r\nContent-Disposition: form-data; name=\"b\"\r\nContent-Type: text\r\n\r\ntwo words\r\n"
        "------FOO--\r\n");
    // The announced length has to match the body exactly: too small would cut it short, too large
    // would leave the service waiting.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    // An Expect header, which libcurl adds to some uploads by itself, would make the client wait
    // for an interim answer before it sends the body.
    EXPECT_FALSE(r.header("Expect"));
}

// The request without parameters as the service sees it: still a POST, with neither a body nor a
// content type.
TEST_F(HttpClientTest, APostWithoutParametersHasNoBodyAndNoContentType) {
    RVZRedodoVizClient client(service_.baseURL());
    Outcome out;
    client.postPath(std::string("x"), std::nullopt, record(out));
    ASSERT_TRUE(pumpUntil([&] { return out.called; }));
    auto r = service_.requests().at(0);
    EXPECT_EQ(r.method, "POST");
    EXPECT_TRUE(r.body.empty());
    EXPECT_FALSE(r.header("Content-Type"));
}

TEST_F(HttpClientTest, ResultsForStatusesRedirectsAndFailures) {
    service_.script("/ok", Reply::withStatus(200, "body"));
    service_.script("/broken", Reply::withStatus(500, "oops"));
    // The client follows the redirect on its own. The completion hears of /final with its 200 and
    // body, not of the answer that pointed there.
    service_.script("/moved", Reply::redirect("/final"));
    service_.script("/final", Reply::withStatus(200, "final body"));
    RVZRedodoVizClient client(service_.baseURL());
    struct Case {
        std::string path;
        long status;
        std::optional<std::string> data;
    } cases[] = {{"ok", 200, "body"}, {"broken", 500, "oops"}, {"moved", 200, "final body"}};
    for (const auto& c : cases) {
        Outcome out;
        client.getPath(c.path, std::nullopt, record(out));
        ASSERT_TRUE(pumpUntil([&] { return out.called; })) << c.path;
        EXPECT_EQ(out.status, c.status) << c.path;
        EXPECT_EQ(out.data, c.data) << c.path;
        EXPECT_FALSE(out.error) << c.path;  // HTTP errors are answers, not failures
    }

    // Nothing accepts the connection here, so there is no answer to report: an error in the URL
    // domain, no data, and status 0 in place of an HTTP status.
    RVZRedodoVizClient refused(TestHttpService::refusedURL());
    Outcome out;
    refused.getPath(std::string("x"), std::nullopt, record(out));
    ASSERT_TRUE(pumpUntil([&] { return out.called; }));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->domain, platform::kURLErrorDomain);
    EXPECT_EQ(out.error->code, platform::kURLErrorCannotConnectToHost);
    EXPECT_FALSE(out.data);
    EXPECT_EQ(out.status, 0);
}

TEST_F(HttpClientTest, OneRequestAtATimeInOrder) {
    Reply held = Reply::withStatus(200, "held");
    // An unanswered first request keeps its transfer open for as long as the test needs to look at
    // the queue.
    held.hold = true;
    service_.setDefaultReply(held);
    RVZRedodoVizClient client(service_.baseURL());
    std::vector<int> order;
    for (int i = 0; i < 3; ++i) {
        client.postPath("n/" + std::to_string(i), RVZParameters{{"i", std::to_string(i)}},
                        [&order, i](RVZHTTPOperation&, const std::optional<std::string>&,
                                    const std::optional<platform::Error>&) { order.push_back(i); });
    }
    ASSERT_TRUE(pumpUntil([&] { return service_.requestCount() >= 1; }));
    // While the first is held, the others wait in the queue.
    MainLoop::main().runFor(platform::secondsToNanos(0.2));
    EXPECT_EQ(service_.requestCount(), 1u);
    service_.release();
    ASSERT_TRUE(pumpUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    // Covers the time after the release too: the completions could come in the right order even if
    // two requests had overlapped.
    EXPECT_EQ(service_.maxInFlight(), 1);
    auto reqs = service_.requests();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(reqs[i].path, "/n/" + std::to_string(i));
}

TEST_F(HttpClientTest, CancellingBeforeOrDuringARequestNeverCallsItsCompletionAndTheQueueMovesOn) {
    Reply held = Reply::withStatus(200, "late");
    held.hold = true;
    // The held reply belongs to /running alone, and other paths are answered at once. "after" can
    // therefore finish while /running is still open, provided that the cancel has freed its place
    // in the queue.
    service_.script("/running", held);
    service_.setDefaultReply(Reply::withStatus(200, "next"));
    RVZRedodoVizClient client(service_.baseURL());

    Outcome running, waiting, after;
    client.getPath(std::string("running"), std::nullopt, record(running));
    client.getPath(std::string("waiting"), std::nullopt, record(waiting));
    ASSERT_TRUE(pumpUntil([&] { return service_.requestCount() >= 1; }));
    // Cancel the one that waits, then the one whose transfer runs.
    EXPECT_EQ(client.cancelOperationsWithPath(std::string("waiting"), std::string("GET")), 1u);
    // Without a method the path alone decides, so this finds the GET that is being transferred.
    EXPECT_EQ(client.cancelOperationsWithPath(std::string("running"), std::nullopt), 1u);
    client.getPath(std::string("after"), std::nullopt, record(after));
    ASSERT_TRUE(pumpUntil([&] { return after.called; })) << "the queue stalled after a cancel";
    EXPECT_EQ(after.data, "next");
    // The late answer may go out now. The loop then runs on for a while, so that a completion
    // which outlived its cancel would have time to show itself.
    service_.release();
    MainLoop::main().runFor(platform::secondsToNanos(0.2));
    EXPECT_FALSE(running.called);
    EXPECT_FALSE(waiting.called);
    // The cancelled waiting request never reached the service.
    for (const auto& r : service_.requests()) EXPECT_NE(r.path, "/waiting");
}

TEST_F(HttpClientTest, CancelMatchesMethodAndPathAndTheClientCancelsAllWhenItGoes) {
    Reply held = Reply::withStatus(200);
    held.hold = true;
    service_.setDefaultReply(held);
    // Declared outside the block and given its full size at once: the recorded references must
    // stay valid after the client is gone.
    std::vector<Outcome> outs(4);
    {
        // The block ends with work still pending, the POST to "a" and the GET of "b", which the
        // client's destructor has to cancel.
        RVZRedodoVizClient client(service_.baseURL());
        client.getPath(std::string("a"), std::nullopt, record(outs[0]));
        client.postPath(std::string("a"), std::nullopt, record(outs[1]));
        client.getPath(std::string("b"), std::nullopt, record(outs[2]));
        client.getPath(std::string("a"), std::nullopt, record(outs[3]));
        EXPECT_EQ(client.cancelOperationsWithPath(std::string("a"), std::string("PUT")), 0u);
        // Takes the first and the last request and leaves the POST to the same path, since both
        // method and path must match. The PUT before it matched nothing.
        EXPECT_EQ(client.cancelOperationsWithPath(std::string("a"), std::string("GET")), 2u);
        // Two operations were not cancelled. Those just cancelled may still be counted for a
        // moment, hence "at least" and not "exactly".
        EXPECT_EQ(client.operationQueue().operationCount() >= 2, true);
    }
    service_.release();
    // The client no longer exists here; a completion that still came would set `called` in one of
    // the outcomes.
    MainLoop::main().runFor(platform::secondsToNanos(0.3));
    for (const auto& o : outs) EXPECT_FALSE(o.called);
}

// Three requests with the same two fields: one from the client, one where curl replays the
// client's body, and one that curl encodes itself. The first two must match byte for byte. The
// third has a boundary of its own and is compared by its parsed parts, which shows that the
// service's parser is not tailored to the client's format.
TEST_F(HttpClientTest, CurlSendsTheSameRequestAndTheServiceReadsBoth) {
    DUDIR_NEED_PROGRAMS("curl");
    RVZRedodoVizClient client(service_.baseURL());
    RVZParameters params{{"timestamp", "1714564800"}, {"sdk", "DodaruVAR"}};
    Outcome out;
    client.postPath(std::string("api/3/apps/abc/integration"), params, record(out));
    ASSERT_TRUE(pumpUntil([&] { return out.called; }));

    fs::path body = testsupport::tempDir() / "body";
    auto request = client.requestWithMethod("POST", std::string("api/3/apps/abc/integration"), params);
    // Written to a file and sent with --data-binary, because curl's plain -d drops line breaks
    // from a file and would spoil the body.
    testsupport::writeFile(body, *request.body);
    // The --noproxy option keeps the request on this machine even where a proxy is configured.
    std::string cmd =
        "curl -s -o /dev/null --noproxy '*' -H 'Content-type: multipart/form-data; boundary=----FOO' "
        "--data-binary @'" +
        body.string() + "' '" + service_.baseURL() + "api/3/apps/abc/integration'";
    ASSERT_EQ(testsupport::runCommand(cmd), 0);
    // curl's own form encoding, with a boundary of its choosing.
    ASSERT_EQ(testsupport::runCommand(
                  "curl -s -o /dev/null --noproxy '*' -F timestamp=1714564800 -F sdk=DodaruVAR '" +
                  service_.baseURL() + "api/3/apps/abc/integration'"),
              0);
    // The order is certain: the client's request was answered before curl ran, and each curl
    // command ended before the next began.
    auto reqs = service_.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].method, reqs[1].method);
    EXPECT_EQ(reqs[0].target, reqs[1].target);
    EXPECT_EQ(reqs[0].body, reqs[1].body);
    EXPECT_EQ(reqs[0].header("Content-Type"), reqs[1].header("Content-Type"));

    for (const auto& r : reqs) {
        std::string ct = r.header("Content-Type").value_or("");
        // The boundary follows "boundary=", which is 9 characters long: ----FOO for the first two
        // requests, curl's own for the third.
        std::string boundary = ct.substr(ct.find("boundary=") + 9);
        auto parts = testhttp::splitMultipart(r.body, boundary);
        ASSERT_TRUE(parts) << r.raw;
        ASSERT_EQ(parts->size(), 2u);
        EXPECT_EQ((*parts)[0].name, "timestamp");
        EXPECT_EQ((*parts)[0].value, "1714564800");
        EXPECT_EQ((*parts)[1].name, "sdk");
        EXPECT_EQ((*parts)[1].value, "DodaruVAR");
    }
}

}  // namespace
}  // namespace sdktest
