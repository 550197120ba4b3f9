#include "platform/HttpSend.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/TestCollector.h"
#include "tests/ThreadCount.h"

namespace platform {
// Readable cookies in failure messages.
void PrintTo(const THTTPSend::Cookie& cookie, std::ostream* os) {
    *os << cookie.host << ":" << cookie.port << " " << cookie.name << "=" << cookie.value;
}
}  // namespace platform

namespace {

using fwtest::CollectedRequest;
using fwtest::RawListener;
using fwtest::RefusedPort;
using fwtest::Reply;
using fwtest::TestCollector;
using platform::THTTPSend;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The body of an upload whose do_data value has sixteen hexadecimal digits.
constexpr std::string_view kBody = R"({"data_security_level":1,"do_data":"0123456789ABCDEF"})";
static_assert(kBody.size() == 54);

constexpr auto kTimeoutBound = milliseconds(2000);

// glibc looks names up on threads of its own, which idle on for a while after their last
// look-up. A sanitizer's exit-time work can fail beside such a thread, which it never saw
// start; a test that looked names up lets them end before its process does.
class ResolverThreadsEnd {
public:
    ResolverThreadsEnd() : threads_(Threads()) {}
    ~ResolverThreadsEnd() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (Threads() > threads_ && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(50));
    }
    ResolverThreadsEnd(const ResolverThreadsEnd&) = delete;
    ResolverThreadsEnd& operator=(const ResolverThreadsEnd&) = delete;

private:
    static std::size_t Threads() { return fwtest::ThreadCount(); }
    std::size_t threads_;
};

struct PostResult {
    bool ok;
    int code;
};

PostResult Post(THTTPSend& client, const std::string& url, std::string_view body = kBody) {
    client.Clear();
    client.RequestBody() = body;
    const bool ok = client.HTTPMethod("POST", url);
    return {ok, client.ResultCode()};
}

milliseconds Since(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// The request head the client must send, up to and including the empty line.
std::string Head(const std::string& target, const std::string& host, std::size_t length,
                 const std::string& cookies = {}) {
    std::string head = "POST " + target + " HTTP/1.0\r\n";
    head += "Host: " + host + "\r\n";
    head += "Keep-Alive: 300\r\n";
    head += "Connection: keep-alive\r\n";
    if (!cookies.empty()) head += "Cookie: " + cookies + "\r\n";
    head += "User-Agent: Mozilla/4.0 (compatible; Synapse)\r\n";
    head += "Content-Type: text/html\r\n";
    head += "Content-Length: " + std::to_string(length) + "\r\n";
    head += "\r\n";
    return head;
}

std::string HostWithPort(const TestCollector& collector) {
    return "127.0.0.1:" + std::to_string(collector.Port());
}

TEST(HttpSendTest, SendsTheRequestByteForByte) {
    TestCollector collector;
    THTTPSend client;
    const PostResult result = Post(client, collector.Url("/v1/do"));
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.code, 200);
    EXPECT_FALSE(client.TotalTimeoutReached());
    ASSERT_EQ(collector.RequestCount(), 1u);
    EXPECT_EQ(collector.Requests()[0].raw, Head("/v1/do", HostWithPort(collector), 54) + std::string(kBody));
}

TEST(HttpSendTest, RequestLineAndHostFollowTheAddress) {
    TestCollector collector;
    const std::string host = HostWithPort(collector);
    struct Case {
        std::string suffix;  // after http://127.0.0.1:<port>
        std::string target;
    } cases[] = {
        {"/v1/do", "/v1/do"},
        {"", "/"},
        {"/v1/do?data_security_level=1&do_data=AB", "/v1/do?data_security_level=1&do_data=AB"},
        {"?a=b", "/?a=b"},
        {"/a/b/c/", "/a/b/c/"},
    };
    THTTPSend client;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.suffix);
        const std::size_t before = collector.RequestCount();
        ASSERT_EQ(Post(client, collector.Url(c.suffix), "x").code, 200);
        ASSERT_EQ(collector.RequestCount(), before + 1);
        EXPECT_EQ(collector.Requests().back().raw, Head(c.target, host, 1) + "x");
    }
    // The scheme's letter case does not matter; the Host line keeps the address's text.
    ASSERT_EQ(Post(client, "HTTP://127.0.0.1:" + std::to_string(collector.Port()) + "/x", "").code, 200);
    EXPECT_EQ(collector.Requests().back().raw, Head("/x", host, 0));
}

// Port 80 is the default, so the Host line names no port for it. That needs a listener on
// port 80, which only a privileged test run may open.
TEST(HttpSendTest, HostOmitsPort80) {
    const ResolverThreadsEnd resolverThreadsEnd;
    std::unique_ptr<TestCollector> collector;
    try {
        collector = std::make_unique<TestCollector>(TestCollector::AlwaysStatus(200), 80);
    } catch (const std::system_error& e) {
        GTEST_SKIP() << "cannot listen on port 80: " << e.what();
    }
    struct Case {
        std::string url;
        std::string host;
    } cases[] = {
        {"http://127.0.0.1/v1/do", "127.0.0.1"},
        {"http://127.0.0.1:80/v1/do", "127.0.0.1"},
        {"http://localhost/v1/do", "localhost"},
    };
    THTTPSend client;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const std::size_t before = collector->RequestCount();
        ASSERT_EQ(Post(client, c.url).code, 200);
        ASSERT_EQ(collector->RequestCount(), before + 1);
        EXPECT_EQ(collector->Requests().back().raw, Head("/v1/do", c.host, 54) + std::string(kBody));
    }
}

TEST(HttpSendTest, RetainsCookiesAndReplacesThemByName) {
    TestCollector collector(TestCollector::Sequence({
        Reply::Status(200, {"Set-Cookie: sid=abc; Path=/; HttpOnly", "set-cookie: theme=dark"}),
        Reply::Status(503, {"SET-COOKIE: sid=xyz=1;Path=/", "Set-Cookie: no-pair-here"}),
        Reply::Status(200),
    }));
    THTTPSend client;
    const std::string url = collector.Url("/v1/do");
    for (int i = 0; i < 3; ++i) Post(client, url);
    const std::vector<CollectedRequest> requests = collector.Requests();
    ASSERT_EQ(requests.size(), 3u);
    const std::string host = HostWithPort(collector);
    const std::string body(kBody);
    EXPECT_EQ(requests[0].raw, Head("/v1/do", host, 54) + body);
    EXPECT_EQ(requests[1].raw, Head("/v1/do", host, 54, "sid=abc; theme=dark") + body);
    // Replaced in place; the value keeps its own "=".
    EXPECT_EQ(requests[2].raw, Head("/v1/do", host, 54, "sid=xyz=1; theme=dark") + body);
}

TEST(HttpSendTest, ClearEmptiesTheRequestAndKeepsCookies) {
    TestCollector collector(TestCollector::Sequence({Reply::Status(200, {"Set-Cookie: a=1"}), Reply::Status(200)}));
    THTTPSend client;
    ASSERT_EQ(Post(client, collector.Url("/")).code, 200);
    client.SetContentType("application/json");
    client.RequestBody() = "left over";
    client.Clear();
    EXPECT_EQ(client.ContentType(), "text/html");
    EXPECT_TRUE(client.RequestBody().empty());
    ASSERT_TRUE(client.HTTPMethod("POST", collector.Url("/")));
    EXPECT_EQ(collector.Requests().back().raw, Head("/", HostWithPort(collector), 0, "a=1"));
}

struct AnswerCase {
    const char* name;
    Reply reply;
    int expected;
    int readTimeoutMs = 2000;
};

// Keeps the test names readable in listings.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

std::string LongText(std::size_t length) { return std::string(length, 'x'); }

class ResultCodeTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ResultCodeTest, CodeFollowsTheAnswer) {
    const AnswerCase& c = GetParam();
    TestCollector collector(TestCollector::Sequence({c.reply}));
    THTTPSend client;
    client.SetReadTimeout(c.readTimeoutMs);
    const PostResult result = Post(client, collector.Url("/v1/do"));
    EXPECT_EQ(result.code, c.expected);
    // An answer came or was awaited: never the client's own failure.
    EXPECT_TRUE(result.ok);
}

const std::string kChunked =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Answers, ResultCodeTest,
    ::testing::Values(
        AnswerCase{"Status200", Reply::Status(200), 200},
        AnswerCase{"Status404", Reply::Status(404), 404},
        AnswerCase{"Status500", Reply::Status(500), 500},
        AnswerCase{"ContinueThen503", Reply::Continue(Reply::Status(503)), 503},
        AnswerCase{"TwoContinuesThen201", Reply::Continue(Reply::Continue(Reply::Status(201))), 201},
        AnswerCase{"ContinueWithHeaderLines",
                   Reply::Raw("HTTP/1.1 100 Continue\r\nX-A: 1\r\n\r\nHTTP/1.1 400 Bad\r\n\r\n"), 400},
        AnswerCase{"ContinueThenClose", Reply::Raw("HTTP/1.1 100 Continue\r\n\r\n"), 0},
        AnswerCase{"LowerCaseProtocol", Reply::Raw("http/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n"), 202},
        AnswerCase{"NoReasonPhrase", Reply::Raw("HTTP/1.0 404\r\n\r\n"), 404},
        AnswerCase{"LineFeedsOnly", Reply::Raw("HTTP/1.0 201 Created\nContent-Length: 2\n\nok"), 201},
        AnswerCase{"EmptyLinesBefore", Reply::Raw("\r\n\n\r\nHTTP/1.0 200 OK\r\n\r\n"), 200},
        AnswerCase{"StatusNotANumber", Reply::Raw("HTTP/1.0 2x0 OK\r\n\r\n"), 0},
        AnswerCase{"StatusMissing", Reply::Raw("HTTP/1.0\r\n\r\n"), 0},
        AnswerCase{"GarbageFirstLine", Reply::Raw("garbage 200 OK\r\n\r\n"), 0},
        AnswerCase{"BlankBeforeProtocol", Reply::Raw(" HTTP/1.0 200 OK\r\n\r\n"), 0},
        AnswerCase{"ClosedWithoutAnswer", Reply::CloseWithoutAnswer(), 0},
        AnswerCase{"PartialStatusLine", Reply::Raw("HTTP/1.0 20"), 0},
        AnswerCase{"HangBeforeStatusLine", Reply::Hang(), 0, 200},
        AnswerCase{"HangAfterStatusLine", Reply::Raw("HTTP/1.0 200 OK\r\n", Reply::Then::Hang), 200, 2000},
        AnswerCase{"HangInsideBody", Reply::Raw("HTTP/1.0 404 NF\r\nContent-Length: 10\r\n\r\nabc", Reply::Then::Hang),
                   404, 2000},
        AnswerCase{"ChunkedBody", Reply::Raw(kChunked), 200},
        AnswerCase{"EndlessBody", Reply::Endless("HTTP/1.0 200 OK\r\n\r\n"), 200},
        AnswerCase{"EndlessChunk", Reply::Endless("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFF\r\n"),
                   200},
        // Once a status line has arrived its code stands, however the rest is cut short.
        AnswerCase{"EndlessHeaderLines", Reply::Endless("HTTP/1.0 200 OK\r\n"), 200},
        AnswerCase{"EndlessBeforeStatusLine", Reply::Endless(""), 0},
        AnswerCase{"StatusLineTooLong", Reply::Raw("HTTP/1.0 200 " + LongText(8200) + "\r\n\r\n"), 0},
        AnswerCase{"HeaderLineTooLong", Reply::Raw("HTTP/1.0 200 OK\r\nX: " + LongText(8200) + "\r\n\r\n"), 200},
        AnswerCase{"HeaderLineAtTheBound", Reply::Raw("HTTP/1.0 200 OK\r\n" + LongText(8192) + "\r\n\r\n"), 200},
        AnswerCase{"HeaderLineOverTheBound", Reply::Raw("HTTP/1.0 200 OK\r\n" + LongText(8193) + "\r\n\r\n"), 200},
        AnswerCase{"ContinueThenLongHeaderLine",
                   Reply::Raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 404 NF\r\nX: " + LongText(9000) + "\r\n\r\n"), 404}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// The status code is the text after the status line's first blank up to the next one: an
// optional sign, then decimal digits, within the signed 32-bit range; anything else is 0.
TEST(HttpSendTest, StatusCodeIsAnOptionalSignAndDecimalDigits) {
    struct Case {
        std::string status;
        int expected;
    } cases[] = {
        {"200", 200},
        {"+200", 200},
        {"-6", -6},
        {"+-6", 0},
        {"-+6", 0},
        {"++6", 0},
        {"--6", 0},
        {"+", 0},
        {"-", 0},
        {"0200", 200},
        {"0", 0},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", 0},
        {"-2147483649", 0},
        {"4294967496", 0},
        {"99999999999999999999", 0},
        {"200x", 0},
        {"0x1F", 0},
        {"2.0", 0},
        {"\t200", 0},
        {"", 0},  // two blanks in a row: the text between them is empty
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("status \"" + c.status + "\"");
        TestCollector collector(TestCollector::Sequence({Reply::Raw("HTTP/1.0 " + c.status + " OK\r\n\r\n")}));
        THTTPSend client;
        EXPECT_EQ(Post(client, collector.Url("/v1/do")).code, c.expected);
    }
}

// The answer's own framing ends the read: the client neither waits for the server to
// close nor for a time-out, and closes the connection itself.
TEST(HttpSendTest, AnswerEndsByItsFramingAndTheClientCloses) {
    struct Case {
        const char* name;
        std::string answer;
        int expected;
    } cases[] = {
        {"content length", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200},
        {"chunks", kChunked, 200},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 204},
        {"not modified", "HTTP/1.1 304 Not Modified\r\n\r\n", 304},
        {"continue first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 400 Bad\r\nContent-Length: 0\r\n\r\n", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestCollector collector(TestCollector::Sequence({Reply::Raw(c.answer, Reply::Then::Hang)}));
        THTTPSend client;
        client.SetReadTimeout(30000);
        const auto start = Clock::now();
        EXPECT_EQ(Post(client, collector.Url("/")).code, c.expected);
        EXPECT_LT(Since(start), kTimeoutBound);
        // The hang ends only when the client closes its end.
        EXPECT_TRUE(collector.WaitUntil([&] { return collector.OpenConnections() == 0; }));
    }
}

TEST(HttpSendTest, ClientSideFailuresGive500) {
    const ResolverThreadsEnd resolverThreadsEnd;
    TestCollector collector;
    RefusedPort refused;
    const std::string port = std::to_string(collector.Port());
    const std::string urls[] = {
        refused.Url("/v1/do"),
        "https://127.0.0.1:" + port + "/v1/do",
        "ftp://127.0.0.1:" + port + "/",
        "",
        "/v1/do",
        "http://",
        "http:///v1/do",
        "http://:" + port + "/",
        "http://127.0.0.1:/",
        "http://127.0.0.1:0/",
        "http://127.0.0.1:65536/",
        "http://127.0.0.1:8o/",
        "http://user@127.0.0.1:" + port + "/",
        "http://127.0.0.1:" + port + "/a b",
        "http://127.0.0.1:" + port + "/a\r\nX-Injected: 1",
        "http://[::1/",
        "http://host.invalid/v1/do",
        // Brackets hold an IPv6 literal and nothing else.
        "http://[127.0.0.1]:" + port + "/",
        "http://[localhost]:" + port + "/",
        "http://[]:" + port + "/",
        "http://[::1]x:" + port + "/",
        "http://[1:2:3:4:5:6:7:8:9]:" + port + "/",
    };
    THTTPSend client;
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        const PostResult result = Post(client, url);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.code, 500);
    }
    // None of them reached the collector: the next request is its first.
    ASSERT_EQ(Post(client, collector.Url("/")).code, 200);
    EXPECT_EQ(collector.RequestCount(), 1u);
}

// A peer that resets the connection while the request is being sent: the request could
// not be sent, which is the client's own 500.
TEST(HttpSendTest, ResetDuringSendGives500) {
    const RawListener listener;
    std::thread resetter([&listener] {
        const int peer = listener.Accept();
        if (peer < 0) return;
        const linger reset{1, 0};
        setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(peer);
    });
    THTTPSend client;
    const std::string big(8 * 1024 * 1024, 'b');  // more than the socket buffers hold
    const PostResult result =
        Post(client, listener.Url("/"), big);
    resetter.join();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.code, 500);
}

TEST(HttpSendTest, SendPieceZeroSendsNothingAndIsNoError) {
    TestCollector collector;
    THTTPSend client;
    client.SetMaxSendPiece(0);
    client.SetReadTimeout(200);
    const PostResult result = Post(client, collector.Url("/v1/do"));
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.code, 0);  // the collector still waits for the request
    ASSERT_TRUE(collector.WaitForRequests(1));
    const CollectedRequest request = collector.Requests()[0];
    EXPECT_FALSE(request.complete);
    EXPECT_EQ(request.raw, "");
}

TEST(HttpSendTest, SmallSendPiecesDeliverTheSameBytes) {
    TestCollector collector;
    THTTPSend client;
    client.SetMaxSendPiece(1);
    ASSERT_EQ(Post(client, collector.Url("/v1/do")).code, 200);
    EXPECT_EQ(collector.Requests()[0].raw, Head("/v1/do", HostWithPort(collector), 54) + std::string(kBody));
}

// Runs a post on a thread of its own, as an upload worker does.
class PostThread {
public:
    PostThread(THTTPSend& client, std::string url) : thread_([this, &client, url] {
        result_ = Post(client, url);
        end_ = Clock::now();
    }) {}
    ~PostThread() { Join(); }
    void Join() {
        if (thread_.joinable()) thread_.join();
    }
    PostResult Result() {
        Join();
        return result_;
    }
    Clock::time_point End() {
        Join();
        return end_;
    }

private:
    PostResult result_{};
    Clock::time_point end_;
    std::thread thread_;
};

TEST(HttpSendTest, AbortEndsALongReadWaitAtOnce) {
    TestCollector collector(TestCollector::Sequence({Reply::Hang()}));
    THTTPSend client;
    client.SetReadTimeout(30000);
    PostThread post(client, collector.Url("/v1/do"));
    ASSERT_TRUE(collector.WaitForRequests(1));
    const auto aborted = Clock::now();
    client.Abort();
    EXPECT_LT(post.End() - aborted, kTimeoutBound);
    EXPECT_EQ(post.Result().code, 0);
    EXPECT_TRUE(post.Result().ok);
    // Final: a later post does not even connect.
    EXPECT_EQ(Post(client, collector.Url("/")).code, 500);
    EXPECT_EQ(collector.RequestCount(), 1u);
}

TEST(HttpSendTest, AbortKeepsAStatusLineThatHasArrived) {
    TestCollector collector(TestCollector::Sequence({Reply::Raw("HTTP/1.0 503 Busy\r\nX-A: 1\r\n", Reply::Then::Hang)}));
    THTTPSend client;
    client.SetReadTimeout(30000);
    PostThread post(client, collector.Url("/v1/do"));
    // Over loopback the bytes are in the client's socket once the collector's send returns.
    ASSERT_TRUE(collector.WaitUntil([&] { return collector.RepliesWritten() == 1; }));
    const auto aborted = Clock::now();
    client.Abort();
    EXPECT_LT(post.End() - aborted, kTimeoutBound);
    EXPECT_EQ(post.Result().code, 503);
}

TEST(HttpSendTest, AbortBeforeThePostConnectsNowhere) {
    TestCollector collector;
    THTTPSend client;
    client.Abort();
    const PostResult result = Post(client, collector.Url("/v1/do"));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.code, 500);
    THTTPSend other;
    ASSERT_EQ(Post(other, collector.Url("/")).code, 200);
    EXPECT_EQ(collector.RequestCount(), 1u);
}

TEST(HttpSendTest, AbortEndsAConnectionAttemptAtOnce) {
    fwtest::StalledPort stalled;
    THTTPSend client;
    PostThread post(client, stalled.Url("/v1/do"));
    bool pending = false;
    for (const auto start = Clock::now(); !pending && Since(start) < milliseconds(10000);) {
        pending = stalled.AttemptPending();
        if (!pending) std::this_thread::yield();
    }
    const auto aborted = Clock::now();
    client.Abort();
    const PostResult result = post.Result();
    ASSERT_TRUE(pending) << "the connection attempt never stalled";
    EXPECT_LT(post.End() - aborted, kTimeoutBound);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.code, 500);
}

// The two settings change on another thread while posts run.
TEST(HttpSendTest, SettingsMayChangeWhilePostsRun) {
    TestCollector collector;
    THTTPSend client;
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        for (int i = 0; !stop.load(); ++i) {
            client.SetReadTimeout(i % 2 ? 2000 : 3000);
            client.SetMaxSendPiece(i % 2 ? 7 : 65536);
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 20; ++i) EXPECT_EQ(Post(client, collector.Url("/v1/do")).code, 200);
    stop.store(true);
    changer.join();
    for (const CollectedRequest& request : collector.Requests()) EXPECT_EQ(request.body, kBody);
}

// ----- Name look-up ------------------------------------------------------------------------

// A resolver of the test's own, so that no test depends on the machine's resolver settings:
// every name stands for the local collector, or the look-up never answers and ends only
// at the abort or its time-out.
class ScriptedResolver : public platform::TNameResolver {
public:
    explicit ScriptedResolver(int port, bool hang = false) : port_(port), hang_(hang) {}

    Outcome Resolve(const std::string& host, const std::string& port, int abortFd, int timeoutMs,
                    std::vector<Endpoint>& found) override {
        {
            std::lock_guard guard(lock_);
            asked_.push_back(host + " " + port);
        }
        started_.store(true);
        if (!hang_) {
            found.push_back({"127.0.0.1", std::to_string(port_)});
            return Outcome::Found;
        }
        pollfd abort{abortFd, POLLIN, 0};
        int ready;
        do {
            ready = poll(&abort, 1, timeoutMs);
        } while (ready < 0 && errno == EINTR);
        return ready > 0 ? Outcome::Aborted : Outcome::TimedOut;
    }

    bool Started() const { return started_.load(); }
    std::vector<std::string> Asked() const {
        std::lock_guard guard(lock_);
        return asked_;
    }

private:
    int port_;
    bool hang_;
    std::atomic<bool> started_{false};
    mutable std::mutex lock_;
    std::vector<std::string> asked_;
};

bool WaitFor(const std::function<bool()>& condition) {
    for (const auto start = Clock::now(); Since(start) < milliseconds(10000);) {
        if (condition()) return true;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return condition();
}

// ----- Cookies ---------------------------------------------------------------------------

// The Cookie line of a request, empty when it has none.
std::string CookieLine(const CollectedRequest& request) { return request.Header("Cookie").value_or(""); }

// One post of a series, and the Cookie line it must carry.
struct CookieStep {
    std::string url;
    std::string cookie;
};

// Posts to each step's address in turn with the one client; each post must be answered and
// carry its step's cookies.
void PostEach(THTTPSend& client, const TestCollector& collector, const std::vector<CookieStep>& steps) {
    for (const CookieStep& step : steps) {
        SCOPED_TRACE(step.url);
        const std::size_t before = collector.RequestCount();
        ASSERT_EQ(Post(client, step.url).code, 200);
        ASSERT_EQ(collector.RequestCount(), before + 1);
        EXPECT_EQ(CookieLine(collector.Requests().back()), step.cookie);
    }
}

// A cookie goes back only to the host and port whose answer set it: the host as the
// address writes it, in any letter case, and the port by its number (80 when none is
// written). Every name here stands for the same collector, so only the address tells the
// hosts apart.
TEST(HttpSendTest, CookiesGoBackOnlyToTheHostAndPortThatSetThem) {
    // Each answer sets "from" to the Host line of its request.
    TestCollector collector([](const CollectedRequest& request) {
        return Reply::Status(200, {"Set-Cookie: from=" + request.Header("Host").value_or("?")});
    });
    THTTPSend client;
    client.SetResolver(std::make_shared<ScriptedResolver>(collector.Port()));
    const std::vector<CookieStep> steps = {
        {"http://h.test:1234/", ""},
        {"http://other.test:1234/", ""},
        {"http://H.TEST:1234/", "from=h.test:1234"},
        {"http://h.test:1234/", "from=H.TEST:1234"},  // replaced by the answer to H.TEST
        {"http://h.test:1235/", ""},
        {"http://h.test/", ""},
        {"http://h.test:80/", "from=h.test"},
        {"http://h.test:080/", "from=h.test"},
        {"http://h.test/", "from=h.test:080"},
        {"http://other.test:1234/", "from=other.test:1234"},
    };
    ASSERT_NO_FATAL_FAILURE(PostEach(client, collector, steps));
    using Cookie = THTTPSend::Cookie;
    EXPECT_EQ(client.Cookies(), (std::vector<Cookie>{{"h.test", 1234, "from", "h.test:1234"},
                                                      {"other.test", 1234, "from", "other.test:1234"},
                                                      {"h.test", 1235, "from", "h.test:1235"},
                                                      {"h.test", 80, "from", "h.test"}}));
}

// At most kMaxCookies in all, each name and value together at most kMaxCookieBytes; a
// cookie past a bound is not kept, but a kept name still takes a new value.
TEST(HttpSendTest, CookieJarKeepsItsBounds) {
    static_assert(THTTPSend::kMaxCookies == 50 && THTTPSend::kMaxCookieBytes == 4096);
    const std::string fits(4095, 'f');    // with the name "a": 4096 bytes
    const std::string tooBig(4096, 't');  // with any name: more than 4096
    std::vector<std::string> first = {"Set-Cookie: a=" + fits, "Set-Cookie: b=" + tooBig};
    for (int i = 0; i < 60; ++i) first.push_back("Set-Cookie: n" + std::to_string(i) + "=" + std::to_string(i));
    TestCollector collector(TestCollector::Sequence({
        Reply::Status(200, first),
        // The jar is full: n0 gets a new value, the new name does not get in, and a too
        // large value for a kept name changes nothing.
        Reply::Status(200, {"Set-Cookie: n0=new", "Set-Cookie: late=1", "Set-Cookie: a=" + tooBig}),
        // Another host's cookies count towards the same bound.
        Reply::Status(200, {"Set-Cookie: z=1"}),
        Reply::Status(200),
    }));
    THTTPSend client;
    client.SetResolver(std::make_shared<ScriptedResolver>(collector.Port()));
    std::string kept = "a=" + fits;
    for (int i = 0; i < 49; ++i) kept += "; n" + std::to_string(i) + "=" + std::to_string(i);
    const std::vector<CookieStep> steps = {
        {"http://one.test/", ""},
        {"http://one.test/", kept},
        {"http://two.test/", ""},
        {"http://two.test/", ""},
        {"http://one.test/", "a=" + fits + "; n0=new" + kept.substr(kept.find("; n1="))},
    };
    ASSERT_NO_FATAL_FAILURE(PostEach(client, collector, steps));
    EXPECT_EQ(client.Cookies().size(), 50u);
}

// The Host line names the port whenever the address names one whose text is not "80";
// the connection goes to the port's number.
TEST(HttpSendTest, HostNamesThePortAsTheAddressWritesIt) {
    TestCollector collector;
    struct Case {
        std::string url;
        std::string host;
        std::string lookup;  // the name and port the resolver is asked for
    } cases[] = {
        {"http://h:080/v1/do", "h:080", "h 80"},
        {"http://h:0080/v1/do", "h:0080", "h 80"},
        {"http://h:80/v1/do", "h", "h 80"},
        {"http://h/v1/do", "h", "h 80"},
        {"http://h:8080/v1/do", "h:8080", "h 8080"},
        {"http://[::1]:080/v1/do", "[::1]:080", "::1 80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto resolver = std::make_shared<ScriptedResolver>(collector.Port());
        THTTPSend client;
        client.SetResolver(resolver);
        const std::size_t before = collector.RequestCount();
        ASSERT_EQ(Post(client, c.url).code, 200);
        ASSERT_EQ(collector.RequestCount(), before + 1);
        EXPECT_EQ(collector.Requests().back().raw, Head("/v1/do", c.host, 54) + std::string(kBody));
        EXPECT_EQ(resolver->Asked(), std::vector<std::string>{c.lookup});
    }
}

// What follows host[:port] becomes the request's target; whether anything follows at all
// is what a caller that wants a bare host and port asks, so "/" alone counts as written.
TEST(HttpSendTest, AddressReadingSaysWhetherAPathIsWritten) {
    struct Case {
        std::string url;
        std::string path;
        bool pathWritten;
    } cases[] = {
        {"http://h", "/", false},
        {"http://h:81", "/", false},
        {"http://[::1]", "/", false},
        {"http://h/", "/", true},
        {"http://h:81/v1/do", "/v1/do", true},
        {"http://h?a=b", "/?a=b", true},
        {"http://[::1]:81?", "/?", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const std::optional<platform::HttpAddress> address = platform::ParseHttpUrl(c.url);
        ASSERT_TRUE(address.has_value());
        EXPECT_EQ(address->path, c.path);
        EXPECT_EQ(address->pathWritten, c.pathWritten);
    }
}

TEST(HttpSendTest, AbortEndsANameLookUpAtOnce) {
    TestCollector collector;
    auto resolver = std::make_shared<ScriptedResolver>(collector.Port(), true);
    THTTPSend client;
    client.SetResolver(resolver);
    client.SetReadTimeout(30000);
    PostThread post(client, "http://collector.test/v1/do");
    ASSERT_TRUE(WaitFor([&] { return resolver->Started(); }));
    const auto aborted = Clock::now();
    client.Abort();
    EXPECT_LT(post.End() - aborted, kTimeoutBound);
    EXPECT_FALSE(post.Result().ok);
    EXPECT_EQ(post.Result().code, 500);
    EXPECT_EQ(collector.RequestCount(), 0u);
}

// ----- The bound of one whole post --------------------------------------------------------

TEST(HttpSendTest, TotalTimeoutBoundsANameLookUp) {
    auto resolver = std::make_shared<ScriptedResolver>(1, true);
    THTTPSend client;
    client.SetResolver(resolver);
    client.SetTotalTimeout(300);
    const auto start = Clock::now();
    const PostResult result = Post(client, "http://collector.test/v1/do");
    EXPECT_GE(Since(start), milliseconds(300));
    EXPECT_LT(Since(start), milliseconds(300) + kTimeoutBound);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.code, 500);
    EXPECT_TRUE(client.TotalTimeoutReached());
}

// A peer that sends a byte before each read time-out passes keeps no post beyond its total
// bound; the result is what had arrived by then.
TEST(HttpSendTest, TotalTimeoutBoundsATricklingPeer) {
    constexpr auto kTotal = milliseconds(1500);
    struct Case {
        const char* name;
        Reply reply;
        int expected;
        bool firstLine;
    } cases[] = {
        {"before the status line", Reply::Trickle(60), 0, false},
        {"after the status line", Reply::TrickleAfter("HTTP/1.0 503 Busy\r\n", 60), 503, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestCollector collector(TestCollector::Sequence({c.reply}));
        THTTPSend client;
        client.SetReadTimeout(2000);
        client.SetTotalTimeout(static_cast<int>(kTotal.count()));
        const auto start = Clock::now();
        const PostResult result = Post(client, collector.Url("/v1/do"));
        EXPECT_GE(Since(start), kTotal);
        EXPECT_LT(Since(start), kTotal + kTimeoutBound);
        EXPECT_TRUE(result.ok);
        EXPECT_EQ(result.code, c.expected);
        EXPECT_EQ(client.FirstLineArrived(), c.firstLine);
        EXPECT_TRUE(client.TotalTimeoutReached());
        // The client closed the connection.
        EXPECT_TRUE(collector.WaitUntil([&] { return collector.OpenConnections() == 0; }));
    }
}

// ----- Whether an answer began ------------------------------------------------------------

TEST(HttpSendTest, FirstLineArrivedTellsASilentPeerFromAnyAnswer) {
    struct Case {
        const char* name;
        Reply reply;
        bool firstLine;
        int readTimeoutMs;  // room for a busy machine where the peer answers and closes
    } cases[] = {
        {"status line", Reply::Status(200), true, 30000},
        {"no status line", Reply::Raw("garbage\r\n"), true, 30000},
        {"interim answer only", Reply::Raw("HTTP/1.1 100 Continue\r\n\r\n"), true, 30000},
        {"closed", Reply::CloseWithoutAnswer(), false, 30000},
        {"empty lines, then closed", Reply::Raw("\r\n\r\n"), false, 30000},
        {"part of a line, then closed", Reply::Raw("HTTP/1.0 20"), false, 30000},
        {"silent", Reply::Hang(), false, 200},
        {"a line without end", Reply::Endless(""), false, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestCollector collector(TestCollector::Sequence({c.reply}));
        THTTPSend client;
        client.SetReadTimeout(c.readTimeoutMs);
        Post(client, collector.Url("/v1/do"));
        EXPECT_EQ(client.FirstLineArrived(), c.firstLine);
    }
    RefusedPort refused;
    THTTPSend client;
    EXPECT_FALSE(Post(client, refused.Url("/")).ok);
    EXPECT_FALSE(client.FirstLineArrived());
}

// ----- An abort while the request is being sent -----------------------------------------------

// A peer that answers at once and never reads the request: the client's send waits for room
// until the abort. A status line that arrived before the abort decides the result.
TEST(HttpSendTest, StatusLineThatArrivedDuringAnAbortedSendCounts) {
    struct Case {
        const char* name;
        std::string answer;
        int expected;
    } cases[] = {
        {"answered", "HTTP/1.0 413 Too Large\r\n\r\n", 413},
        {"silent", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RawListener listener;
        const int stop = eventfd(0, EFD_CLOEXEC);
        ASSERT_GE(stop, 0);
        std::atomic<bool> answered{false};
        std::thread peer([&] {
            const int fd = listener.Accept();
            if (fd < 0) return;
            if (!c.answer.empty()) {
                const ssize_t n = send(fd, c.answer.data(), c.answer.size(), MSG_NOSIGNAL);
                (void)n;
            }
            answered.store(true);
            pollfd wait{stop, POLLIN, 0};
            poll(&wait, 1, 60000);
            close(fd);
        });
        THTTPSend client;
        client.SetReadTimeout(30000);
        // Far more than the socket buffers hold, so the send waits for room.
        client.Clear();
        client.RequestBody() = std::string(64 * 1024 * 1024, 'b');
        PostResult result{};
        Clock::time_point end;
        std::thread post([&] {
            result.ok = client.HTTPMethod("POST", listener.Url("/"));
            result.code = client.ResultCode();
            end = Clock::now();
        });
        ASSERT_TRUE(WaitFor([&] { return answered.load(); }));
        // Over loopback the answer is in the client's socket once the peer's send returned.
        std::this_thread::sleep_for(milliseconds(100));
        const auto aborted = Clock::now();
        client.Abort();
        post.join();
        const std::uint64_t one = 1;
        const ssize_t written = write(stop, &one, sizeof one);
        (void)written;
        peer.join();
        close(stop);
        EXPECT_LT(end - aborted, kTimeoutBound);
        EXPECT_TRUE(result.ok);
        EXPECT_EQ(result.code, c.expected);
    }
}

// ----- The system's resolver ----------------------------------------------------------------

TEST(NameResolverTest, SystemResolverFindsNamesAndNumbers) {
    const ResolverThreadsEnd resolverThreadsEnd;
    const std::shared_ptr<platform::TNameResolver> resolver = platform::TNameResolver::System();
    const int never = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(never, 0);
    using Outcome = platform::TNameResolver::Outcome;
    std::vector<platform::TNameResolver::Endpoint> found;
    EXPECT_EQ(resolver->Resolve("127.0.0.1", "8080", never, 10000, found), Outcome::Found);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].address, "127.0.0.1");
    EXPECT_EQ(found[0].port, "8080");
    found.clear();
    EXPECT_EQ(resolver->Resolve("localhost", "81", never, 10000, found), Outcome::Found);
    ASSERT_FALSE(found.empty());
    for (const auto& endpoint : found) {
        EXPECT_TRUE(endpoint.address == "127.0.0.1" || endpoint.address == "::1") << endpoint.address;
        EXPECT_EQ(endpoint.port, "81");
    }
    found.clear();
    EXPECT_EQ(resolver->Resolve("host.invalid", "80", never, 10000, found), Outcome::NotFound);
    EXPECT_TRUE(found.empty());
    close(never);
}

// Look-ups given up at an abort are left to end in the background and freed later; the
// resolver keeps working.
TEST(NameResolverTest, SystemResolverGivesUpAtAnAbort) {
    const ResolverThreadsEnd resolverThreadsEnd;
    const std::shared_ptr<platform::TNameResolver> resolver = platform::TNameResolver::System();
    using Outcome = platform::TNameResolver::Outcome;
    const int aborted = eventfd(1, EFD_CLOEXEC);
    ASSERT_GE(aborted, 0);
    for (int i = 0; i < 20; ++i) {
        std::vector<platform::TNameResolver::Endpoint> found;
        const auto start = Clock::now();
        const Outcome outcome = resolver->Resolve("localhost", "80", aborted, 10000, found);
        EXPECT_LT(Since(start), kTimeoutBound);
        // A look-up may end before the abort is looked at.
        EXPECT_TRUE(outcome == Outcome::Aborted || outcome == Outcome::Found);
    }
    close(aborted);
    const int never = eventfd(0, EFD_CLOEXEC);
    std::vector<platform::TNameResolver::Endpoint> found;
    EXPECT_EQ(resolver->Resolve("localhost", "80", never, 10000, found), Outcome::Found);
    close(never);
}

}  // namespace
