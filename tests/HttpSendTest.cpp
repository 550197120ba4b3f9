#include "platform/HttpSend.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/TestCollector.h"

namespace {

using fwtest::CollectedRequest;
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
        AnswerCase{"HangAfterStatusLine", Reply::Raw("HTTP/1.0 200 OK\r\n", Reply::Then::Hang), 200, 200},
        AnswerCase{"HangInsideBody", Reply::Raw("HTTP/1.0 404 NF\r\nContent-Length: 10\r\n\r\nabc", Reply::Then::Hang),
                   404, 200},
        AnswerCase{"ChunkedBody", Reply::Raw(kChunked), 200},
        AnswerCase{"EndlessBody", Reply::Endless("HTTP/1.0 200 OK\r\n\r\n"), 200},
        AnswerCase{"EndlessChunk", Reply::Endless("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFF\r\n"),
                   200},
        AnswerCase{"EndlessHeaderLines", Reply::Endless("HTTP/1.0 200 OK\r\n"), 0},
        AnswerCase{"EndlessBeforeStatusLine", Reply::Endless(""), 0},
        AnswerCase{"StatusLineTooLong", Reply::Raw("HTTP/1.0 200 " + LongText(8200) + "\r\n\r\n"), 0},
        AnswerCase{"HeaderLineTooLong", Reply::Raw("HTTP/1.0 200 OK\r\nX: " + LongText(8200) + "\r\n\r\n"), 0},
        AnswerCase{"HeaderLineAtTheBound", Reply::Raw("HTTP/1.0 200 OK\r\n" + LongText(8192) + "\r\n\r\n"), 200},
        AnswerCase{"HeaderLineOverTheBound", Reply::Raw("HTTP/1.0 200 OK\r\n" + LongText(8193) + "\r\n\r\n"), 0}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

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
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::thread resetter([listener] {
        const int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) return;
        const linger reset{1, 0};
        setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(peer);
    });
    THTTPSend client;
    const std::string big(8 * 1024 * 1024, 'b');  // more than the socket buffers hold
    const PostResult result =
        Post(client, "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/", big);
    resetter.join();
    close(listener);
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

}  // namespace
