// HTTP answers: a loopback server writes the input as the whole answer and closes; the real
// client posts to it. Checked on every input:
//  - the result code and the "a first line arrived" flag are those of a small model of the
//    documented rules (0 when no whole status line arrived, the first line is no "HTTP/"
//    line or the status line is too long; else the status line's code, an optional sign and
//    decimal digits within 32 bits, anything else 0; a 100 answer is skipped);
//  - the kept cookies stay within their bounds (at most 50, name and value together at most
//    4,096 bytes, a non-empty name) and hold no control character;
//  - a second post to the same server carries the kept cookies in exactly one well-formed
//    Cookie line, and no other line of the request is broken by them;
//  - no post outlasts its bounds.
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/FuzzSupport.h"
#include "fuzz/LoopbackServer.h"
#include "platform/HttpSend.h"

namespace {

constexpr std::size_t kMaxLine = platform::THTTPSend::kMaxLineLength;
constexpr std::size_t kMaxCookies = 50;
constexpr std::size_t kMaxCookieBytes = 4096;
constexpr int kReadTimeoutMs = 5000;
constexpr int kTotalTimeoutMs = 8000;

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != prefix[i]) return false;
    }
    return true;
}

bool IsControl(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

// The answer as the client reads it: lines ending in LF (a CR before it dropped); a line
// longer than the line limit, or one the end of the answer cuts short, is no line.
class Lines {
public:
    explicit Lines(std::string_view answer) : rest_(answer) {}
    bool Next(std::string_view& line) {
        const std::size_t lf = rest_.find('\n');
        if (lf == std::string_view::npos) return false;
        line = rest_.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        rest_.remove_prefix(lf + 1);
        return line.size() <= kMaxLine;
    }

private:
    std::string_view rest_;
};

// The status line's code: the text after its first blank up to the next blank, an optional
// sign and decimal digits whose value fits 32 bits; anything else is 0.
int ModelStatusCode(std::string_view line) {
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return 0;
    std::string_view number = line.substr(blank + 1);
    number = number.substr(0, number.find(' '));
    bool negative = false;
    if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
        negative = number.front() == '-';
        number.remove_prefix(1);
    }
    if (number.empty()) return 0;
    long long value = 0;
    for (const char c : number) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
        if (value > static_cast<long long>(INT_MAX) + 1) return 0;
    }
    if (negative) value = -value;
    if (value > INT_MAX || value < INT_MIN) return 0;
    return static_cast<int>(value);
}

struct Expected {
    int code = 0;
    bool firstLine = false;
};

Expected Model(std::string_view answer) {
    Expected expected;
    Lines lines(answer);
    std::string_view line;
    for (;;) {
        if (!lines.Next(line)) return {0, expected.firstLine};
        if (line.empty()) continue;
        expected.firstLine = true;
        if (!StartsWithNoCase(line, "http/")) return {0, true};
        const int code = ModelStatusCode(line);
        // Once a status line other than 100 arrived, its code is the result, whatever follows.
        if (code != 100) return {code, true};
        do {
            if (!lines.Next(line)) return {0, true};
        } while (!line.empty());
    }
}

fuzz::LoopbackServer& Server() {
    static fuzz::LoopbackServer server;
    return server;
}

void CheckCookies(const platform::THTTPSend& client, const std::string& answer) {
    const auto& cookies = client.Cookies();
    FUZZ_CHECK(cookies.size() <= kMaxCookies,
               std::to_string(cookies.size()) + " cookies kept from " + fuzz::Shown(answer));
    for (const platform::THTTPSend::Cookie& cookie : cookies) {
        const std::string& name = cookie.name;
        const std::string& value = cookie.value;
        // Every answer comes from the one loopback server, so every cookie is its own.
        FUZZ_CHECK(cookie.host == "127.0.0.1" && cookie.port == static_cast<unsigned>(Server().Port()),
                   "cookie " + fuzz::Shown(name, 40) + " kept for " + cookie.host + ":" + std::to_string(cookie.port));
        FUZZ_CHECK(!name.empty(), "a cookie without a name from " + fuzz::Shown(answer));
        FUZZ_CHECK(name.size() + value.size() <= kMaxCookieBytes,
                   "cookie " + fuzz::Shown(name, 40) + " of " + std::to_string(name.size() + value.size()) +
                       " bytes kept from " + fuzz::Shown(answer));
        for (const std::string* text : {&name, &value})
            for (const char c : *text)
                FUZZ_CHECK(!IsControl(c), "control character in cookie " + fuzz::Shown(name + "=" + value));
        FUZZ_CHECK(name.find_first_of(";=") == std::string::npos && value.find(';') == std::string::npos,
                   "cookie " + fuzz::Shown(name + "=" + value) + " would break the Cookie line");
    }
}

// The request's header lines must be whole CR LF lines, and the cookies sent in exactly one
// line "Cookie: n=v; n=v" (none when none is kept).
void CheckSecondRequest(const std::string& request, const platform::THTTPSend& client) {
    const std::size_t end = request.find("\r\n\r\n");
    FUZZ_CHECK(end != std::string::npos, "the second request has no end of header: " + fuzz::Shown(request));
    std::string expectedLine;
    for (const platform::THTTPSend::Cookie& cookie : client.Cookies())
        expectedLine += (expectedLine.empty() ? "Cookie: " : "; ") + cookie.name + "=" + cookie.value;
    int cookieLines = 0;
    std::string_view head(request.data(), end + 2);
    while (!head.empty()) {
        const std::size_t crlf = head.find("\r\n");
        const std::string_view line = head.substr(0, crlf);
        FUZZ_CHECK(line.find_first_of("\r\n") == std::string_view::npos,
                   "a bare CR or LF in request line " + fuzz::Shown(line));
        if (StartsWithNoCase(line, "cookie:")) {
            ++cookieLines;
            FUZZ_CHECK(line == expectedLine,
                       "Cookie line " + fuzz::Shown(line) + " is not the kept cookies " + fuzz::Shown(expectedLine));
        }
        head.remove_prefix(crlf + 2);
    }
    FUZZ_CHECK(cookieLines == (expectedLine.empty() ? 0 : 1),
               std::to_string(cookieLines) + " Cookie lines for " + std::to_string(client.Cookies().size()) +
                   " kept cookies");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string answer(reinterpret_cast<const char*>(data), size);
    fuzz::LoopbackServer& server = Server();
    const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/v1/do";

    platform::THTTPSend client;
    client.SetReadTimeout(kReadTimeoutMs);
    client.SetTotalTimeout(kTotalTimeoutMs);
    client.RequestBody() = "data_security_level=1&do_data=00";

    server.TakeRequests();
    server.SetAnswer(answer);
    const auto started = std::chrono::steady_clock::now();
    const bool answered = client.HTTPMethod("POST", url);
    const auto took = std::chrono::steady_clock::now() - started;
    server.AwaitServed(1);

    FUZZ_CHECK(answered, "the client made its own 500 for a reachable server");
    FUZZ_CHECK(took < std::chrono::milliseconds(kTotalTimeoutMs + 2000),
               "a post outlasted its bound: " + fuzz::Shown(answer));
    const Expected expected = Model(answer);
    FUZZ_CHECK(client.ResultCode() == expected.code,
               "result " + std::to_string(client.ResultCode()) + ", the rules give " + std::to_string(expected.code) +
                   " for " + fuzz::Shown(answer));
    FUZZ_CHECK(client.FirstLineArrived() == expected.firstLine,
               std::string("first line arrived ") + (client.FirstLineArrived() ? "true" : "false") +
                   ", the rules give " + (expected.firstLine ? "true" : "false") + " for " + fuzz::Shown(answer));
    CheckCookies(client, answer);

    // The same service again, as a worker's later post (a replay) reaches it.
    server.TakeRequests();
    server.SetAnswer("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
    client.HTTPMethod("POST", url);
    server.AwaitServed(1);
    FUZZ_CHECK(client.ResultCode() == 200, "the second post got " + std::to_string(client.ResultCode()));
    CheckSecondRequest(server.TakeRequests(), client);
    return 0;
}
