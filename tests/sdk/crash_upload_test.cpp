// The upload of pending crash reports to a service on 127.0.0.1: the request and its multipart
// body, the crash record (checked with xmllint), each class of answer, the chain over several
// files, and the app-kill report written for a run that was ended from outside.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>

#include "platform/foundation/files.h"
#include "platform/foundation/paths.h"
#include "platform/net/http.h"
#include "sdk/core/sdk_manager.h"
#include "sdk/crash/crash_manager.h"
#include "sdk/crash/crash_report_text_formatter.h"
#include "sdk_test_support.h"
#include "tests/crashcore/pb_writer.h"
#include "tests/httpservice/test_http_service.h"

namespace sdktest {
namespace {

using namespace sdk;
using crashtest::Pb;
using platform::MainLoop;
using testhttp::Reply;
using testhttp::TestHttpService;

// The longest a wait may take. pumpUntil returns as soon as its condition holds, so the full 30
// seconds are spent only when something fails.
constexpr platform::Nanos kWait = 30 * platform::kNanosPerSecond;
// A small body that parses as a property list. With a 200 it ends an upload without an error,
// while a body that does not parse brings one even when the report has arrived.
const std::string kPlistAnswer =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist "
    "version=\"1.0\"><dict><key>status</key><string>ok</string>"
    "</dict></plist>";

// Builds an encoded report field by field, with fixed values that the tests look up again in the
// posted record. Only the reason varies, which is how a test tells one report from another in the
// request bodies.
std::string reportBytes(const std::string& reason = "boom") {
    Pb r;
    // The length 16 is given because the literal starts with a zero byte; without it the string
    // would end there and be empty. The bytes 00 11 22 up to ff come back as
    // 00112233-4455-6677-8899-AABBCCDDEEFF.
    r.message(9, Pb().varint(1, 0).bytes(2, std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16)));
    r.message(1, Pb().varint(1, 3).bytes(2, "6.1.0-18-amd64").varint(3, 6).varint(4, 1765540000));
    r.message(2, Pb().bytes(1, "org.example.tuner").bytes(2, "57").bytes(3, "2.1"));
    r.message(7, Pb().bytes(1, "Dudir").varint(2, 4242).bytes(3, "/opt/Dudir.app/Dudir").varint(5, 1).varint(6, 1));
    // The address 0x555500001000 lies 0x1000 above 0x555500000000, the start given on the next
    // line, and so inside the 0x3000 bytes that follow it.
    r.message(3, Pb().varint(1, 0).varint(3, 1).message(2, Pb().varint(3, 0x555500001000ull)));
    // The path is the same as the process path above, and the record lists this image with type
    // app. Its sixteen bytes of 0xab appear there as "ab" repeated sixteen times, without dashes.
    r.message(4, Pb().varint(1, 0x555500000000ull).varint(2, 0x3000).bytes(3, "/opt/Dudir.app/Dudir")
                     .bytes(4, std::string(16, '\xab')).message(5, Pb().varint(1, 1).varint(2, 16777223).varint(3, 3)));
    // The reason reaches the log as reason: '...', so text placed here can be searched for in the
    // posted xml part.
    r.message(5, Pb().bytes(1, "std::runtime_error").bytes(2, reason));
    r.message(6, Pb().bytes(1, "SIGSEGV").bytes(2, "SEGV_MAPERR").varint(3, 0));
    return crashtest::withHeader(r.str());
}

// Counts the manager's calls and keeps the errors in order. Finishing and failing are recorded
// apart because one upload can report both, as the 201 answer with an unreadable body does. Tests
// that loop over several answers reset the fields themselves.
class UploadDelegate : public ROVOvudarIveridoDelegate, public RVZCrashManagerDelegate {
  public:
    int willSend = 0, finished = 0;
    std::vector<platform::Error> errors;
    void crashManagerWillSendCrashReport(RVZCrashManager&) override { ++willSend; }
    void crashManagerDidFinishSendingCrashReport(RVZCrashManager&) override { ++finished; }
    void crashManagerDidFailWithError(RVZCrashManager&, const platform::Error& e) override { errors.push_back(e); }
};

// Gives each test a local service, a manager that posts to it and a delegate that records the
// outcome. A test scripts the answers, places files in the reports' folder, calls send(), waits
// with settled() and then compares the service's requests with what is left on disk and in the
// keychain.
class CrashUploadTest : public SdkTest {
  protected:
    void SetUp() override {
        SdkTest::SetUp();
        // Done before the manager is built, so that it does not start from state an earlier test
        // left in the process.
        RVZCrashManager::resetProcessStateForTesting();
        manager_ = std::make_shared<RVZCrashManager>(std::string("3f8a1c7e"), RVZDistributionEnvironmentOther,
                                                     std::make_shared<RVZRedodoVizClient>(service_.baseURL()));
        delegate_ = std::make_shared<UploadDelegate>();
        manager_->setDelegate(delegate_);
        // The tests write into this folder before any upload runs and mostly without calling
        // startManager, so it has to exist already.
        fs::create_directories(manager_->crashesDir());
    }
    void TearDown() override {
        if (HasFailure())
            for (const auto& line : capture_->lines()) std::fprintf(stderr, "log: %s\n", line.c_str());
        // The fixture lets go of its manager first, then clears the process state that the manager
        // worked with.
        manager_.reset();
        RVZCrashManager::resetProcessStateForTesting();
        SdkTest::TearDown();
    }

    // Needs a live manager_. A test that resets the manager must copy the paths it wants
    // beforehand.
    fs::path file(const std::string& name) const { return manager_->crashesDir() / name; }
    void place(const std::string& name, const std::string& bytes) { testsupport::writeFile(file(name), bytes); }
    // Writes the side file that carries the application log. The assertion returns from this
    // helper only, not from the test that called it; the same holds for keychain() and send().
    void placeMeta(const std::string& name, const std::string& applicationLog) {
        ASSERT_TRUE(platform::plistWrite(file(name + ".meta"),
                                         platform::Value(platform::ValueMap{
                                             {kRVZCrashMetaApplicationLog, platform::Value(applicationLog)}}),
                                         platform::PlistFormat::Binary));
    }
    // The account comes first here, while addStringValueToKeychain takes the value first. Accounts
    // are named after the report, as in 787000000.RVZCrashMetaUserName.
    void keychain(const std::string& account, const std::string& value) {
        ASSERT_TRUE(manager_->addStringValueToKeychain(value, account));
    }
    // Scans the folder and sends, as delayed processing does.
    void send() {
        // Asserting the scan's answer makes a test whose files were not picked up fail here,
        // instead of later at a request count.
        ASSERT_TRUE(manager_->hasPendingCrashReport());
        manager_->sendNextCrashReport();
    }
    // Runs the main loop on the test's own thread until the condition holds or kWait has passed;
    // the result tells which.
    bool pumpUntil(const std::function<bool()>& pred) { return MainLoop::main().runUntil(pred, kWait); }
    // Also true when no upload ever began, so the tests check the number of requests as well.
    bool settled() {
        return pumpUntil([this] { return !manager_->isSendingInProgress(); });
    }
    // What xmllint makes of the record: "" when it is well formed, else its complaint.
    static std::string xmllintProblems(const std::string& xml, const fs::path& dir) {
        // The file written here is the one xpath() queries, so this must be called first with the
        // same folder.
        testsupport::writeFile(dir / "crash.xml", xml);
        std::string out;
        // With --noout a well-formed file prints nothing. Complaints go to the error stream, which
        // is why it is joined to the captured output.
        testsupport::runCommand("xmllint --noout '" + (dir / "crash.xml").string() + "' 2>&1", &out);
        return out;
    }
    // The expression is put between single quotes for the shell, so it must not contain one
    // itself.
    static std::string xpath(const std::string& expr, const fs::path& dir) {
        std::string out;
        testsupport::runCommand("xmllint --xpath '" + expr + "' '" + (dir / "crash.xml").string() + "'", &out);
        if (!out.empty() && out.back() == '\n') out.pop_back();  // xmllint ends its answer with one
        return out;
    }
    // Takes the boundary from the request's own header, so it works for whichever one the upload
    // chose: "multipart/form-data; boundary=----FOO" gives "----FOO". A body that cannot be split
    // fails the check and yields an empty list, so callers assert the size before they index.
    static std::vector<testhttp::MultipartPart> parts(const testhttp::RecordedRequest& request) {
        std::string type = request.header("Content-type").value_or("");
        const std::string key = "boundary=";
        auto at = type.find(key);
        EXPECT_NE(at, std::string::npos);
        auto split = testhttp::splitMultipart(request.body, type.substr(at + key.size()));
        EXPECT_TRUE(split) << request.body;
        return split.value_or(std::vector<testhttp::MultipartPart>{});
    }

    // Declared before the manager and the delegate, so it is built before them and destroyed after
    // them.
    TestHttpService service_;
    std::shared_ptr<RVZCrashManager> manager_;
    std::shared_ptr<UploadDelegate> delegate_;
};

TEST_F(CrashUploadTest, AReportIsPostedOnceWithItsRecordAndRemovedOnSuccess) {
    const std::string path = "/api/2/apps/3f8a1c7e/crashes";
    service_.script(path, Reply::withStatus(200, kPlistAnswer));
    // The sequence ]]> ends a CDATA section in XML. It is put in the reason, the application log
    // and the user name to show that none of them can break out of the record.
    place("787000000", reportBytes("a reason with ]]> inside"));
    placeMeta("787000000", "line one\nline ]]> two");
    place("787000000.desc", "It crashed & burned <badly>");
    keychain("787000000.RVZCrashMetaUserName", "O'Brien & Co <x> \"q\" ]]>");
    keychain("787000000.RVZCrashMetaUserEmail", "a&b@example.org");
    // The length 4 covers i, d and two bad bytes: 0x01 is not allowed in XML 1.0, and 0xff never
    // occurs in UTF-8. Each is expected back as U+FFFD, the bytes EF BF BD.
    keychain("787000000.RVZCrashMetaUserID", std::string("id\x01\xff", 4));

    send();
    ASSERT_TRUE(settled());
    ASSERT_EQ(service_.requestCount(), 1u);
    const auto request = service_.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, path);
    EXPECT_EQ(request.header("User-Agent"), "DodaruVAR/iOS");
    EXPECT_EQ(request.header("Accept-Encoding"), "gzip");
    EXPECT_EQ(request.header("Content-type"), "multipart/form-data; boundary=----FOO");

    auto body = parts(request);
    // Asserted because the lines below index the parts. Four is the count without an attachment;
    // each attachment with data adds one at the end.
    ASSERT_EQ(body.size(), 4u);
    EXPECT_EQ(body[0].name, "sdk");
    EXPECT_EQ(body[0].value, "DodaruVAR");
    EXPECT_EQ(body[1].name, "sdk_version");
    EXPECT_EQ(body[1].value, "4.1.4");
    EXPECT_EQ(body[2].name, "feedbackEnabled");
    EXPECT_EQ(body[2].value, "no");
    EXPECT_EQ(body[3].name, "xml");
    EXPECT_EQ(body[3].filename, "crash.xml");
    EXPECT_EQ(body[3].contentType, "text/xml");

    const std::string& xml = body[3].value;
    const fs::path dir = testsupport::tempDir();
    EXPECT_EQ(xmllintProblems(xml, dir), "") << xml;
    // Hostile values come back exactly (the control byte and the bad UTF-8 as replacement marks).
    EXPECT_EQ(xpath("string(//username)", dir), "O'Brien & Co <x> \"q\" ]]>");
    EXPECT_EQ(xpath("string(//contact)", dir), "a&b@example.org");
    EXPECT_EQ(xpath("string(//userid)", dir), "id\xEF\xBF\xBD\xEF\xBF\xBD");
    // The .desc text comes first, then a blank line, the heading "Log:" and the application log
    // from the .meta file.
    EXPECT_EQ(xpath("string(//description)", dir), "It crashed & burned <badly>\n\nLog:\nline one\nline ]]> two");
    // Looked for in the raw text, since xpath() joins the pieces again and hides the split. The
    // first section ends after ]] and the next begins with the > that was left over.
    EXPECT_NE(xml.find("line ]]]]><![CDATA[> two"), std::string::npos);
    EXPECT_NE(xpath("string(//log)", dir).find("reason: 'a reason with ]]> inside'"), std::string::npos);
    // The full path is needed: //uuid would also match the image entries under uuids.
    EXPECT_EQ(xpath("string(/crashes/crash/uuid)", dir), "00112233-4455-6677-8899-AABBCCDDEEFF");
    EXPECT_EQ(xpath("string(//version)", dir), "57");
    EXPECT_EQ(xpath("string(//versionstring)", dir), "2.1");
    EXPECT_EQ(xpath("string(//senderversion)", dir), "57");
    EXPECT_EQ(xpath("string(//bundleidentifier)", dir), "org.example.tuner");
    EXPECT_EQ(xpath("string(//uuids/uuid/@arch)", dir), "x86_64");
    EXPECT_EQ(xpath("string(//uuids/uuid/@type)", dir), "app");
    EXPECT_EQ(xpath("string(//uuids/uuid)", dir), std::string(32, 'a').replace(0, 32, "abababababababababababababababab"));

    // Success clears all that belongs to the report: the file itself, its side files and, as
    // checked next, its keychain items.
    for (const char* suffix : {"", ".meta", ".desc"}) EXPECT_FALSE(fs::exists(file(std::string("787000000") + suffix)));
    EXPECT_FALSE(manager_->stringValueFromKeychainForKey(std::string("787000000.RVZCrashMetaUserName")));
    EXPECT_EQ(delegate_->willSend, 1);
    EXPECT_EQ(delegate_->finished, 1);
    EXPECT_TRUE(delegate_->errors.empty());
    EXPECT_TRUE(manager_->crashFiles().empty());
}

TEST_F(CrashUploadTest, EachClassOfAnswer) {
    struct Case {
        const char* what;
        std::optional<Reply> reply;  // none: nothing listens
        // Not the same as success: a 400 removes the report and still gives an error, while a 200
        // with an empty body keeps it for a later try.
        bool removed;
        // Has three states. None means no error may be reported; an empty string means one error
        // is expected but its domain and code are not compared; any other value must match
        // together with the code.
        std::optional<std::string> domain;
        long code;
        std::string text;
        int finished;
    } cases[] = {
        {"200 with a property list", Reply::withStatus(200, kPlistAnswer), true, std::nullopt, 0, "", 1},
        {"201 not a property list", Reply::withStatus(201, "thanks"), true, std::string(), 0, "", 1},
        {"302 with a property list", Reply::withStatus(302, kPlistAnswer), false,
         kRVZCrashReporterErrorDomain, 3,
         "Sending failed with status code: 302 (a redirect to (none), not followed)", 0},
        {"200 empty", Reply::withStatus(200, ""), false, kRVZCrashReporterErrorDomain, 2,
         "Sending failed with an empty response!", 0},
        {"400", Reply::withStatus(400, "no"), true, kRVZCrashReporterErrorDomain, 1,
         "The server rejected receiving crash reports for this app version!", 0},
        {"500", Reply::withStatus(500, "busy"), false, kRVZCrashReporterErrorDomain, 3,
         "Sending failed with status code: 500", 0},
        {"refused", std::nullopt, false, platform::kURLErrorDomain, platform::kURLErrorCannotConnectToHost,
         "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The delegate lives through all the cases, so its counts must start again for each one.
        delegate_->finished = 0;
        delegate_->errors.clear();
        if (c.reply) {
            service_.script("/api/2/apps/3f8a1c7e/crashes", *c.reply);
            manager_->setServerURL(std::nullopt);  // a fresh client
            manager_->setServerURL(service_.baseURL());
        } else {
            // The connection is refused, so there is no status to judge. This is the one case
            // whose error comes from the URL domain.
            manager_->setServerURL(TestHttpService::refusedURL());
        }
        place("1", reportBytes());
        placeMeta("1", "");
        // Cleared just before sending, so that an ERROR line found below belongs to this case.
        capture_->clear();
        send();
        ASSERT_TRUE(settled());
        // A service that answers nothing keeps the report for later and is no error on the
        // terminal; a service that answered wrongly is.
        EXPECT_EQ(logged("ERROR: "), c.domain && *c.domain != platform::kURLErrorDomain) << c.what;
        EXPECT_EQ(fs::exists(file("1")), !c.removed);
        EXPECT_EQ(fs::exists(file("1.meta")), !c.removed);
        EXPECT_EQ(delegate_->finished, c.finished);
        if (!c.domain) {
            EXPECT_TRUE(delegate_->errors.empty());
        } else {
            ASSERT_EQ(delegate_->errors.size(), 1u);
            if (!c.domain->empty()) {
                EXPECT_EQ(delegate_->errors[0].domain, *c.domain);
                EXPECT_EQ(delegate_->errors[0].code, c.code);
            }
            if (!c.text.empty()) {
                EXPECT_EQ(delegate_->errors[0].text, c.text);
            }
        }
        // Cleans up after the cases that keep the report. Where the upload has already removed the
        // files, fs::remove finds nothing and does no harm.
        fs::remove(file("1"));
        fs::remove(file("1.meta"));
    }
}

// A crash upload follows no redirect: whatever the code, the report, its .meta and its keychain
// items stay (the error names the address the answer pointed to), nothing goes to that address,
// and the report is posted once more, to the service, when a later try is answered with 200.
TEST_F(CrashUploadTest, ARedirectKeepsTheReportAndIsNotFollowed) {
    const std::string path = "/api/2/apps/3f8a1c7e/crashes";
    // The target is on the same service, so a redirect that was followed would show up among the
    // recorded requests.
    const std::string elsewhere = service_.baseURL() + "collector/crashes";
    for (int status : {301, 302, 307, 308}) {
        SCOPED_TRACE(status);
        delegate_->finished = 0;
        delegate_->errors.clear();
        // A name of its own for each status, for instance 787000302 for 302, keeps files and
        // keychain items of one round out of the next.
        const std::string name = std::to_string(787000000 + status);
        place(name, reportBytes("redirected " + std::to_string(status)));
        placeMeta(name, "log of " + name);
        keychain(name + ".RVZCrashMetaUserName", "Ana");
        // The service counts requests over the whole test, so each round compares with the count
        // at its start.
        const std::size_t before = service_.requestCount();
        service_.script(path, Reply::redirect(elsewhere, status));
        send();
        ASSERT_TRUE(settled());
        ASSERT_TRUE(service_.waitForAnswers(before + 1));
        EXPECT_TRUE(fs::exists(file(name)));
        EXPECT_TRUE(fs::exists(file(name + ".meta")));
        EXPECT_EQ(manager_->stringValueFromKeychainForKey(name + ".RVZCrashMetaUserName"), "Ana");
        EXPECT_EQ(delegate_->finished, 0);
        ASSERT_EQ(delegate_->errors.size(), 1u);
        EXPECT_EQ(delegate_->errors[0].text, "Sending failed with status code: " + std::to_string(status) +
                                                 " (a redirect to " + elsewhere + ", not followed)");

        service_.script(path, Reply::withStatus(200, kPlistAnswer));
        // The same files are used again without being placed anew, which shows that the failed try
        // left a report that can still be sent.
        send();
        ASSERT_TRUE(settled());
        EXPECT_FALSE(fs::exists(file(name)));
        EXPECT_FALSE(fs::exists(file(name + ".meta")));
        EXPECT_EQ(delegate_->finished, 1);
        const auto requests = service_.requests();
        // Each round adds two posts, the redirected one and the accepted one: 0 becomes 2, then 4,
        // 6 and 8. A followed redirect would raise the count or show another target below.
        ASSERT_EQ(requests.size(), before + 2);
        for (std::size_t i = before; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].method, "POST");
            EXPECT_EQ(requests[i].target, path);
            // The last part is the xml one, because these reports have no attachment.
            EXPECT_NE(parts(requests[i]).back().value.find("redirected " + std::to_string(status)),
                      std::string::npos);
        }
    }
}

// The upload asks for a gzip answer; a service that gives one has it read as the property list it
// is, and the upload ends without an error.
TEST_F(CrashUploadTest, AGzipAnswerIsInflatedAndRead) {
    const std::string path = "/api/2/apps/3f8a1c7e/crashes";
    // Were the body left compressed, it would not parse as a property list, and the delegate would
    // get an error in spite of the 200.
    service_.script(path, gzipReply(200, kPlistAnswer));
    place("1", reportBytes());
    placeMeta("1", "");
    send();
    ASSERT_TRUE(settled());
    ASSERT_EQ(service_.requestCount(), 1u);
    EXPECT_EQ(service_.requests()[0].header("Accept-Encoding"), "gzip");
    EXPECT_FALSE(fs::exists(file("1")));
    EXPECT_EQ(delegate_->finished, 1);
    // The text after << is evaluated only when the check fails. The list is then not empty, so
    // front() is valid.
    EXPECT_TRUE(delegate_->errors.empty()) << delegate_->errors.front().text;
}

// The service's answer is read up to a small limit: a 50 MB answer ends the transfer there and
// the memory in use stays put. Its status still decides whether the report arrived.
TEST_F(CrashUploadTest, AnOverlongAnswerIsNotReadWholeAndItsStatusDecides) {
    const std::string path = "/api/2/apps/3f8a1c7e/crashes";
    for (int status : {200, 500}) {
        SCOPED_TRACE(status);
        delegate_->finished = 0;
        delegate_->errors.clear();
        place("1", reportBytes());
        placeMeta("1", "");
        Reply big = Reply::withStatus(status, kPlistAnswer);
        // 50 << 20 is 52,428,800 bytes, made up by the service from this size rather than stored
        // in the test.
        big.fillTo = std::size_t(50) << 20;
        service_.script(path, big);
        const std::size_t before = service_.requestCount();
        // The peak has to be reset before the starting value is read; otherwise it could still
        // hold a higher mark from earlier work.
        ASSERT_TRUE(resetPeakMemory());
        const long start = residentKiB();
        send();
        ASSERT_TRUE(settled());
        ASSERT_TRUE(service_.waitForAnswers(before + 1));
        const long grown = peakResidentKiB() - start;
        RecordProperty("peak_growth_kib_" + std::to_string(status), std::to_string(grown));
        // The bound is 24,576 KiB, less than half of the answer's 51,200 KiB, so holding the whole
        // answer in memory would exceed it.
        EXPECT_LT(grown, 24 * 1024)
            << "KiB more at the peak than before the upload (the network library loads too)";
        // With 200 the report is gone although its answer was cut short; with 500 it stays. The
        // cut itself decides nothing.
        EXPECT_EQ(fs::exists(file("1")), status != 200);
        EXPECT_EQ(delegate_->finished, status == 200 ? 1 : 0);
        fs::remove(file("1"));
        fs::remove(file("1.meta"));
    }
}

TEST_F(CrashUploadTest, TheChainSkipsUnusableFilesAndNeverPostsAReportTwice) {
    const std::string path = "/api/2/apps/3f8a1c7e/crashes";
    Reply held = Reply::withStatus(200, kPlistAnswer);
    // The service keeps this answer back until release() is called, which holds the first upload
    // in progress for as long as the test needs.
    held.hold = true;
    service_.script(path, held);
    // Answers for one path are used in order: the first post gets the held one, the second gets
    // this one.
    service_.script(path, Reply::withStatus(200, kPlistAnswer));
    place("1", "");  // empty: not even listed by the scan
    // Listed by the scan but not decodable. The chain has to pass over it and go on to "3" without
    // posting anything for it.
    place("2", "rccrash\x01 not a report");
    place("3", reportBytes("third"));
    place("4", reportBytes("fourth"));
    // An assertion that fails inside send() leaves only that helper; this wrapper makes it end the
    // test too.
    ASSERT_NO_FATAL_FAILURE(send());
    // Waits for the request to arrive, not for settled(), which could not become true while the
    // answer is held.
    ASSERT_TRUE(pumpUntil([this] { return service_.requestCount() >= 1; }));
    // While the first upload is on its way, more triggers post nothing.
    manager_->sendNextCrashReport();
    manager_->invokeDelayedProcessing();
    // Gives a wrongly started second post time to reach the service before the count is checked.
    MainLoop::main().runForSeconds(0.2);
    EXPECT_EQ(service_.requestCount(), 1u);
    service_.release();
    ASSERT_TRUE(settled());
    ASSERT_EQ(service_.requestCount(), 2u);
    auto requests = service_.requests();
    EXPECT_NE(parts(requests[0]).back().value.find("third"), std::string::npos);
    EXPECT_NE(parts(requests[1]).back().value.find("fourth"), std::string::npos);
    for (const char* name : {"2", "3", "4"}) EXPECT_FALSE(fs::exists(file(name))) << name;
    EXPECT_TRUE(logged("WARNING: Could not parse crash report"));
    // The reports have no .meta file. That is logged as an error, yet "3" and "4" are still sent.
    EXPECT_TRUE(logged("ERROR: Reading crash meta data. (null)"));
    EXPECT_EQ(delegate_->finished, 2);
}

// Links beside a pending report, pointing outside the data folder, are never followed: the report
// goes without them, nothing of what they point at is posted, and the links and their targets stay
// as they were (the link in place of a report is not even listed).
TEST_F(CrashUploadTest, LinksBesideAReportAreNeverFollowed) {
    service_.script("/api/2/apps/3f8a1c7e/crashes", Reply::withStatus(200, kPlistAnswer));
    const fs::path outside = testsupport::tempDir() / "passwd";
    const std::string secret = "root:x:0:0:SECRET-OF-THE-MACHINE:/root:/bin/bash\n";
    testsupport::writeFile(outside, secret);
    // Sets a known mode whatever the umask, so that the check at the end can tell whether the
    // target's permissions were touched.
    ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
    const fs::path outsideReport = testsupport::tempDir() / "report";
    testsupport::writeFile(outsideReport, reportBytes("SECRET-OF-THE-MACHINE"));
    place("787000000", reportBytes("ours"));
    placeMeta("787000000", "the application log");
    // The first two stand where the description and the attachment of a real report would be. The
    // third has the name of a report and leads to a valid one, so following it would cause a
    // second post.
    const std::vector<fs::path> links = {file("787000000.desc"), file("787000000.data"), file("787000001")};
    fs::create_symlink(outside, links[0]);
    fs::create_symlink(outside, links[1]);
    fs::create_symlink(outsideReport, links[2]);

    send();
    ASSERT_TRUE(settled());
    ASSERT_EQ(service_.requestCount(), 1u);
    const std::string body = service_.requests()[0].body;
    EXPECT_EQ(body.find("SECRET-OF-THE-MACHINE"), std::string::npos);
    EXPECT_NE(body.find("the application log"), std::string::npos);
    EXPECT_EQ(parts(service_.requests()[0]).size(), 4u);  // no attachment
    for (const auto& link : links) {
        // symlink_status looks at the link itself. fs::status would follow it and describe the
        // target instead.
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link))) << link;
        // Each link is named in the log exactly once: it is reported, but not again on every pass.
        EXPECT_EQ(loggedCount(link.string()), 1u) << link;
    }
    EXPECT_FALSE(fs::exists(file("787000000")));
    EXPECT_EQ(testsupport::readFile(outside), secret);
    struct stat st {};
    ASSERT_EQ(::stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(delegate_->finished, 1);
}

// A link in place of the reports' folder (or of Caches above it) is never gone through: the
// reports where it points (one to send, an empty one, one far too large), their side files and the
// settings are neither read, uploaded, kept aside nor deleted, and nothing is written there; the
// folder is absent for the run.
TEST_F(CrashUploadTest, ALinkInPlaceOfTheReportsFolderIsNeverGoneThrough) {
    service_.script("/api/2/apps/3f8a1c7e/crashes", Reply::withStatus(200, kPlistAnswer));
    // Copied now, because the loop resets manager_ and puts links in place of these folders.
    const fs::path caches = platform::cachesDir(), crashes = manager_->crashesDir();
    for (const fs::path& place : {caches, crashes}) {
        SCOPED_TRACE(place.string());
        const fs::path outside = testsupport::tempDir();
        // Places the files where they would be found through the link. For the reports' folder the
        // relative path is "."; for Caches it is the rest of the way down to that folder.
        const fs::path there = outside / crashes.lexically_relative(place);
        testsupport::writeFile(there / "787000000", reportBytes("someone else's report"));
        testsupport::writeFile(there / "787000000.desc", "someone else's words");
        testsupport::writeFile(there / "787000001", "");
        testsupport::writeFile(there / "787000002", "rccrash");
        ASSERT_EQ(::truncate((there / "787000002").c_str(), off_t(2) << 20), 0);  // sparse
        testsupport::writeFile(
            manager_->settingsFile().string().replace(0, crashes.string().size(), there.string()),
            "someone else's settings");
        manager_.reset();
        // In the second round Caches is still the link from the first. remove_all deletes a link
        // itself and not what it points to, so the earlier target is left alone.
        fs::remove_all(caches);
        fs::create_directories(place.parent_path());
        fs::create_symlink(outside, place);
        // Taken once all files are in place and before the new manager exists, so the comparison
        // covers its construction as well as the calls after it.
        const std::string before = testsupport::folderState(outside);

        manager_ =
            std::make_shared<RVZCrashManager>(std::string("3f8a1c7e"), RVZDistributionEnvironmentOther,
                                              std::make_shared<RVZRedodoVizClient>(service_.baseURL()));
        manager_->setDelegate(delegate_);
        manager_->loadSettings();
        EXPECT_FALSE(manager_->hasPendingCrashReport());
        // Called directly, since send() would fail on its assertion that a report is pending.
        manager_->sendNextCrashReport();
        ASSERT_TRUE(settled());
        manager_->saveSettings();
        // Cleaning up by full path is tried too: it would delete the file behind the link if the
        // folder were gone through.
        manager_->cleanCrashReportWithFilename((crashes / "787000000").string());
        EXPECT_EQ(service_.requestCount(), 0u);
        EXPECT_EQ(testsupport::folderState(outside), before);
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(place)));
    }
}

// What the upload reads is bounded by the kind of file: a 300 MB report is kept aside unread (the
// process's peak resident memory hardly moves), a 10 MB description is kept aside and the report
// goes without it.
TEST_F(CrashUploadTest, FilesOverTheirLimitAreKeptAsideUnread) {
    service_.script("/api/2/apps/3f8a1c7e/crashes", Reply::withStatus(200, kPlistAnswer));
    place("787000000", "rccrash");
    // Growing the file with truncate gives it a size of 314,572,800 bytes without writing them, so
    // the test needs neither the time nor the disk space.
    ASSERT_EQ(::truncate(file("787000000").c_str(), off_t(300) << 20), 0);  // sparse
    place("787000001", reportBytes("the one to send"));
    placeMeta("787000001", "log");
    place("787000001.desc", "typed by a person ");
    ASSERT_EQ(::truncate(file("787000001.desc").c_str(), off_t(10) << 20), 0);

    ASSERT_TRUE(resetPeakMemory());  // the peak starts again from here
    const long before = peakResidentKiB();
    // Called for its scan; what matters is the state after the upload, so the answer is not
    // checked here.
    manager_->hasPendingCrashReport();
    manager_->sendNextCrashReport();
    ASSERT_TRUE(settled());
    const long after = peakResidentKiB();
    std::printf("peak resident memory: %ld KiB before, %ld KiB after\n", before, after);
    RecordProperty("PeakKiBBefore", std::to_string(before));
    RecordProperty("PeakKiBAfter", std::to_string(after));
    // The bound is 65,536 KiB. Reading the large report whole would add about 307,200 KiB.
    EXPECT_LT(after - before, 64L << 10);

    ASSERT_EQ(service_.requestCount(), 1u);
    const std::string body = service_.requests()[0].body;
    EXPECT_NE(body.find("the one to send"), std::string::npos);
    // Not even the readable start of the oversized description may be posted; it is left out as a
    // whole.
    EXPECT_EQ(body.find("typed by a person"), std::string::npos);
    EXPECT_LT(body.size(), 64u << 10);
    // The name gets a leading dot and a suffix for the reason. The full sizes show that the files
    // were moved as they are, not cut down.
    EXPECT_EQ(fs::file_size(file(".787000000.too-large")), std::uintmax_t(300) << 20);
    EXPECT_EQ(fs::file_size(file(".787000001.desc.too-large")), std::uintmax_t(10) << 20);
    EXPECT_TRUE(logged("ERROR: The crash report " + file("787000000").string() + " cannot be sent"));
    // Files kept aside no longer count as reports, so later scans do not pick them up again.
    EXPECT_TRUE(manager_->crashFiles().empty());
    EXPECT_FALSE(manager_->hasPendingCrashReport());
}

// A report that can never be sent (undecodable, empty) is kept aside once, not deleted and not
// left to stay for ever with its side files; only the newest few are kept.
TEST_F(CrashUploadTest, DamagedReportsAreKeptAsideOnceAndNeverSent) {
    service_.script("/api/2/apps/3f8a1c7e/crashes", Reply::withStatus(200, kPlistAnswer));
    const std::string garbage = "rccrash\x01 not a report";
    place("100", garbage);
    placeMeta("100", "log of a damaged one");
    keychain("100.RVZCrashMetaUserName", "Ann");
    place("101", "");
    placeMeta("101", "log of an empty one");
    place("102", reportBytes("good"));

    send();
    ASSERT_TRUE(settled());
    ASSERT_EQ(service_.requestCount(), 1u);
    EXPECT_NE(service_.requests()[0].body.find("good"), std::string::npos);
    // The damaged report is kept byte for byte, while its .meta file and keychain item are removed
    // like those of a sent one.
    EXPECT_EQ(testsupport::readFile(file(".100.damaged")), garbage);
    EXPECT_TRUE(fs::is_regular_file(file(".101.damaged")));
    for (const char* name : {"100", "100.meta", "101", "101.meta", "102"})
        EXPECT_FALSE(fs::exists(file(name))) << name;
    EXPECT_FALSE(manager_->stringValueFromKeychainForKey(std::string("100.RVZCrashMetaUserName")));
    EXPECT_TRUE(logged("kept aside as " + file(".100.damaged").string()));
    EXPECT_TRUE(logged("kept aside as " + file(".101.damaged").string()));
    EXPECT_FALSE(manager_->hasPendingCrashReport());

    // Bounded: of many, the newest few stay (the two above are newer than these).
    for (int i = 0; i < 6; ++i) {
        const std::string name = std::to_string(200 + i);
        place(name, "damaged " + name);
        // Times of 2000 to 2005 seconds after the epoch make these files far older than the two
        // kept above, in a fixed order that does not depend on how fast the loop runs.
        const struct timespec times[2] = {{2000 + i, 0}, {2000 + i, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file(name).c_str(), times, 0), 0);
    }
    send();
    ASSERT_TRUE(settled());
    EXPECT_EQ(service_.requestCount(), 1u);
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(manager_->crashesDir()))
        if (entry.path().filename().string().find(".damaged") != std::string::npos)
            kept.push_back(entry.path().filename().string());
    // The order of a directory listing is unspecified, so the names are sorted before they are
    // compared.
    std::sort(kept.begin(), kept.end());
    // Four are left: the two from the first half, with current times, and the newest two of the
    // six made here. 200 to 203 are dropped.
    EXPECT_EQ(kept,
              (std::vector<std::string>{".100.damaged", ".101.damaged", ".204.damaged", ".205.damaged"}));
}

TEST_F(CrashUploadTest, ABoundaryInsideTheValuesIsReplacedByOneTheBodyLacks) {
    service_.setDefaultReply(Reply::withStatus(200, kPlistAnswer));
    // The reason contains the usual boundary and also its closing form, two dashes, ----FOO and
    // two dashes again. With that boundary the body would be split in the middle of the xml part.
    place("9", reportBytes("----FOO\r\n------FOO--\r\n"));
    placeMeta("9", "");
    // The empty file name is deliberate: the part is expected to be called Attachment_0 instead.
    // The data also holds the usual delimiter.
    RVZCrashAttachment attachment{"", std::string("bytes with ------FOO inside"), "text/plain"};
    ASSERT_TRUE(manager_->persistAttachment(attachment, file("9")));
    send();
    ASSERT_TRUE(settled());
    ASSERT_EQ(service_.requestCount(), 1u);
    const auto request = service_.requests()[0];
    EXPECT_NE(request.header("Content-type"), "multipart/form-data; boundary=----FOO");
    auto body = parts(request);
    ASSERT_EQ(body.size(), 5u);
    EXPECT_NE(body[3].value.find("reason: '----FOO\r\n------FOO--\r\n'"), std::string::npos);
    EXPECT_EQ(body[4].name, "attachment0");
    EXPECT_EQ(body[4].filename, "Attachment_0");
    EXPECT_EQ(body[4].contentType, "text/plain");
    EXPECT_EQ(body[4].value, "bytes with ------FOO inside");

    // Without a clash the boundary is the usual one; an attachment without data adds no part.
    auto noData = std::make_shared<RVZCrashAttachment>(RVZCrashAttachment{"a.txt", std::nullopt, "text/plain"});
    EXPECT_EQ(RVZCrashManager::boundaryForUpload("<x/>", noData), "----FOO");
    EXPECT_EQ(RVZCrashManager::postBodyWithXML("<x/>", noData, "----FOO").find("attachment0"), std::string::npos);
}

TEST_F(CrashUploadTest, AppKillReportIsWrittenAndSentWithItsOwnValues) {
    auto& d = platform::UserDefaults::standard();
    struct Case {
        std::optional<std::string> marketing;
        bool lowMemory;
        std::string versionLine;
    } cases[] = {{std::string("2.1"), true, "Version:         2.1 (210)\n"}, {std::nullopt, false, "Version:         210\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.versionLine);
        // The defaults outlast a round, so the marketing version set by the first case has to be
        // removed for the second. The version line then changes from "2.1 (210)" to "210".
        if (c.marketing)
            d.setString(kRVZAppMarketingVersion, *c.marketing);
        else
            d.removeObject(kRVZAppMarketingVersion);
        d.setString(kRVZAppVersion, "210");
        d.setString(kRVZAppOSVersion, "12");
        d.setString(kRVZAppOSBuild, "bookworm");
        d.setString(kRVZAppUUIDs, "<uuid type=\"app\" arch=\"x86_64\">ab</uuid>");
        d.setBool(kRVZAppDidReceiveLowMemoryNotification, c.lowMemory);
        // Fixes both the file name and the date in the log. The value counts seconds from the
        // start of 2001: 787000000 + 978307200 gives 1765307200 in Unix time, which is
        // 2025-12-09T19:06:40Z.
        RVZCrashManager::setNowForTesting([] { return 787000000.0; });
        auto manager = std::make_shared<RVZCrashManager>(std::string("3f8a1c7e"), RVZDistributionEnvironmentOther,
                                                         std::make_shared<RVZRedodoVizClient>(service_.baseURL()));
        // The start-up decides: detection on, and the last run never left safely.
        d.setBool(kRVZAppWentIntoBackgroundSafely, false);
        manager->setEnableAppNotTerminatingCleanlyDetection(true);
        manager->startManager();
        manager->unregisterObservers();
        // The clock override is static and would reach other managers too, so it is taken back as
        // soon as the report is written.
        RVZCrashManager::setNowForTesting(nullptr);
        auto fake = platform::plistRead(manager->crashesDir() / "787000000.fake");
        ASSERT_TRUE(fake);
        EXPECT_EQ((*fake)[kRVZFakeCrashAppVersion].asString(), "210");
        EXPECT_EQ((*fake)[kRVZFakeCrashAppMarketingVersion].isNull(), !c.marketing);
        EXPECT_EQ((*fake)[kRVZFakeCrashOSVersion].asString(), "12");
        EXPECT_EQ((*fake)[kRVZFakeCrashAppBundleIdentifier].asString(), "org.example.tuner");
        // The identifier is not known in advance; it is read from the file and must be the same
        // one that appears in the log text.
        const std::string uuid = (*fake)[kRVZFakeCrashUUID].asString();
        const std::string log = (*fake)[kRVZFakeCrashAppString].asString();
        // The log is compared as a whole, so the column spacing, the blank lines and the order of
        // the headings are all part of what is checked.
        std::string expected = "Incident Identifier: " + uuid + "\nCrashReporter Key:   " + rvz_anonymousInstallId(false) +
                               "\nHardware Model:      " + manager->getDevicePlatform() +
                               "\nIdentifier:      org.example.tuner\n" + c.versionLine + "Code Type:       " +
                               RVZCrashReportTextFormatter::currentCodeType() +
                               "\n\nDate/Time:       2025-12-09T19:06:40Z\nOS Version:      12 (bookworm)\n"
                               "Report Version:  104\n\nException Type:  SIGKILL\n"
                               "Exception Codes: 00000020 at 0x8badf00d\n\nApplication Specific Information:\n"
                               "The application did not terminate cleanly but no crash occured.";
        // The sentence about low memory belongs before the two closing line breaks, hence the
        // order of these steps.
        if (c.lowMemory) expected += " The app received at least one Low Memory Warning.";
        expected += "\n\n";
        EXPECT_EQ(log, expected);
        ASSERT_TRUE(manager->lastSessionCrashDetails());
        EXPECT_EQ(manager->lastSessionCrashDetails()->signal(), "SIGKILL");
        EXPECT_EQ(manager->lastSessionCrashDetails()->appBuild(), "210");
        EXPECT_TRUE(fs::exists(manager->crashesDir() / "787000000.meta"));
        // With the clock fixed, the second round writes the same names, so it must not find the
        // first round's files. The last check also needs a folder with nothing pending.
        fs::remove(manager->crashesDir() / "787000000.fake");
        fs::remove(manager->crashesDir() / "787000000.meta");
    }

    // Without a stored version no report is made.
    d.removeObject(kRVZAppVersion);
    // Called directly on the fixture's manager, passing by the start-up decision, so that the
    // missing version alone prevents the report.
    manager_->createCrashReportForAppKill();
    EXPECT_FALSE(manager_->hasPendingCrashReport());
}

TEST_F(CrashUploadTest, AnAppKillFileIsSentWithTheSideFilesOfItsName) {
    service_.setDefaultReply(Reply::withStatus(200, kPlistAnswer));
    // Has no marketing version, and the record's versionstring is therefore expected to be empty
    // further down.
    platform::ValueMap fake{{kRVZFakeCrashUUID, platform::Value("F00D")},
                            {kRVZFakeCrashAppVersion, platform::Value("210")},
                            {kRVZFakeCrashAppBundleIdentifier, platform::Value("org.example.tuner")},
                            {kRVZFakeCrashOSVersion, platform::Value("12")},
                            {kRVZFakeCrashDeviceModel, platform::Value("Box")},
                            {kRVZFakeCrashAppBinaryUUID, platform::Value("<uuid type=\"app\" arch=\"x86_64\">ab</uuid>")},
                            {kRVZFakeCrashAppString, platform::Value("kill log")}};
    ASSERT_TRUE(platform::plistWrite(file("12345.fake"), platform::Value(fake), platform::PlistFormat::Binary));
    placeMeta("12345", "app log");
    // The description is named after the whole file name with .fake in it, while the .meta file,
    // the attachment and the keychain items use only 12345.
    place("12345.fake.desc", "what I did");
    keychain("12345.RVZCrashMetaUserName", "Ann");
    ASSERT_TRUE(manager_->persistAttachment(RVZCrashAttachment{"notes.txt", std::string("n"), "text/plain"}, file("12345")));
    send();
    ASSERT_TRUE(settled());
    ASSERT_EQ(service_.requestCount(), 1u);
    auto body = parts(service_.requests()[0]);
    // The four usual parts and the attachment.
    ASSERT_EQ(body.size(), 5u);
    const fs::path dir = testsupport::tempDir();
    EXPECT_EQ(xmllintProblems(body[3].value, dir), "");
    // The stored text is used as the log unchanged; there is no encoded report to format for this
    // kind of file.
    EXPECT_EQ(xpath("string(//log)", dir), "kill log");
    EXPECT_EQ(xpath("string(/crashes/crash/uuid)", dir), "F00D");
    EXPECT_EQ(xpath("string(//platform)", dir), "Box");
    EXPECT_EQ(xpath("string(//versionstring)", dir), "");
    EXPECT_EQ(xpath("string(//username)", dir), "Ann");
    EXPECT_EQ(xpath("string(//description)", dir), "what I did\n\nLog:\napp log");
    EXPECT_EQ(xpath("string(//uuids/uuid)", dir), "ab");
    EXPECT_EQ(body[4].filename, "notes.txt");
    // The removal has to cover both ways of naming the side files.
    for (const char* name : {"12345.fake", "12345.meta", "12345.data", "12345.fake.desc"})
        EXPECT_FALSE(fs::exists(file(name))) << name;
}

// Needs no service, as it only looks at the list of schemes a redirect may lead to. An https
// address allows https alone, however the scheme is capitalised; a plain http address may also be
// moved up to https.
TEST(HttpRedirects, AnHttpsRequestIsNeverRedirectedToPlainHttp) {
    EXPECT_STREQ(platform::redirectProtocolsForURL("https://sdk.example/api"), "https");
    EXPECT_STREQ(platform::redirectProtocolsForURL("HTTPS://sdk.example/api"), "https");
    EXPECT_STREQ(platform::redirectProtocolsForURL("http://127.0.0.1:1/"), "http,https");
}

}  // namespace
}  // namespace sdktest
