// A small HTTP/1.0 client: one request per connection, the result code of the answer's
// status line, and the cookies earlier answers set.
//
// One object serves one thread, with three exceptions that another thread may use while a
// post runs: the read time-out, the largest send piece and Abort().
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/NameResolver.h"

namespace platform {

// Whether `text` is an IPv6 address in text form (no brackets, no zone): the only thing
// an http:// address may hold between "[" and "]".
bool IsIpv6Literal(std::string_view text);

// An address as the client reads it.
struct HttpAddress {
    // As the address writes it, without the port (an IPv6 literal with its brackets).
    std::string host;
    // What name resolution gets (an IPv6 literal without brackets).
    std::string lookupHost;
    unsigned portNumber = 80;
    std::string port;  // portNumber in decimal
    // The Host line's value: the host, then ":" and the port as written unless that is "80".
    std::string hostLine;
    // From the first "/" or "?" after the host (a "/" put before a "?"); "/" when there is none.
    std::string path;
    // Whether anything follows host[:port].
    bool pathWritten = false;
};

// http://host[:port][/path] ("http" in any letter case), the port 1 to 65535 in at most five
// digits; anything else (another scheme, user information, an empty host, a bad port, a
// blank or control character that would break the request) is none.
std::optional<HttpAddress> ParseHttpUrl(std::string_view url);

class THTTPSend {
public:
    static constexpr int kDefaultReadTimeout = 90000;              // ms
    static constexpr std::size_t kDefaultMaxSendPiece = 65536;     // bytes
    static constexpr std::string_view kProtocol = "1.0";
    static constexpr int kKeepAliveTimeout = 300;
    static constexpr std::string_view kUserAgent = "Mozilla/4.0 (compatible; Synapse)";
    static constexpr std::string_view kDefaultContentType = "text/html";
    // What a misbehaving peer may make the client read: a status line longer than
    // kMaxLineLength is no HTTP answer; a header line longer than that ends the reading,
    // and the status line's code stands; an answer is read only up to kMaxAnswerBytes,
    // then the connection is closed.
    static constexpr std::size_t kMaxLineLength = 8 * 1024;
    static constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;
    // How long one post may take in all, from the name look-up to the end of the answer,
    // in ms: each wait is bounded by the read time-out, but a peer that sends a byte just
    // before each one passes would otherwise keep the post for ever.
    static constexpr int kDefaultTotalTimeout = 30000;

    // Throws std::system_error when the abort signal cannot be set up.
    THTTPSend();
    ~THTTPSend();
    THTTPSend(const THTTPSend&) = delete;
    THTTPSend& operator=(const THTTPSend&) = delete;

    // Empties the request body and makes the content type "text/html" again; retained
    // cookies stay.
    void Clear();

    // The request body, sent as it stands after the header lines.
    std::string& RequestBody() { return requestBody_; }
    const std::string& RequestBody() const { return requestBody_; }

    const std::string& ContentType() const { return contentType_; }
    void SetContentType(std::string contentType) { contentType_ = std::move(contentType); }

    // The longest each single wait for answer data may last, in ms. It is read anew for
    // every wait; at 0 a read finds only data that has already arrived. Negative values
    // count as 0.
    int ReadTimeout() const { return readTimeout_.load(); }
    void SetReadTimeout(int ms) { readTimeout_.store(ms < 0 ? 0 : ms); }

    // The largest piece one send may take. It is read anew for every piece; at 0 nothing
    // more is sent, which is no error: the client goes on to wait for the answer.
    std::size_t MaxSendPiece() const { return maxSendPiece_.load(); }
    void SetMaxSendPiece(std::size_t bytes) { maxSendPiece_.store(bytes); }

    // The bound of one whole post, in ms, read when a post begins. Once it has passed, the
    // post stops as an abort stops it: nothing more is sent or awaited, the connection is
    // closed, and the result is what had arrived. Negative values count as 0.
    int TotalTimeout() const { return totalTimeout_.load(); }
    void SetTotalTimeout(int ms) { totalTimeout_.store(ms < 0 ? 0 : ms); }

    // The resolver of the names of later posts; null gives back the system's. Set it
    // between posts only.
    void SetResolver(std::shared_ptr<TNameResolver> resolver);

    // A cookie from an answer's "Set-Cookie" line (its first name=value pair), with the
    // host and port of the address that got the answer: the host as the address writes it
    // (an IPv6 literal with its brackets), the port 80 when the address names none. It goes
    // back only to that host, compared ignoring ASCII case, and that port.
    struct Cookie {
        std::string host;
        unsigned port = 80;
        std::string name;
        std::string value;
        bool operator==(const Cookie&) const = default;
    };
    // What a client keeps of what peers set: at most kMaxCookies in all, over every host,
    // each with name and value together at most kMaxCookieBytes. A cookie past either
    // bound is not kept; a pair whose name that host and port already set still replaces
    // its value (within kMaxCookieBytes).
    static constexpr std::size_t kMaxCookies = 50;
    static constexpr std::size_t kMaxCookieBytes = 4096;

    // The kept cookies, in the order they were first kept; a later pair of the same name
    // from the same host and port replaces the value in place.
    const std::vector<Cookie>& Cookies() const { return cookies_; }

    // Sends `method` for `url` (http://host[:port][/path]) with the request body, reads
    // the answer and closes the connection. ResultCode() is then:
    //  500  the address is not a usable http:// address, the host cannot be resolved or
    //       connected, the request cannot be sent, or an abort or the total time-out came
    //       before the connection was made;
    //  0    no whole status line arrived (a wait timed out, the connection closed or
    //       failed, an abort or the total time-out came), the first line does not begin
    //       with "HTTP/" in any letter case, or the status line is too long;
    //  else the number of the status line: an optional sign, then decimal digits, within
    //       the signed 32-bit range (0 when it is anything else); a status 100 is skipped
    //       and the next status line decides. Once that line has arrived its number stands,
    //       whatever follows: a header line that is too long, an abort, a time-out or a
    //       closed connection only end the reading.
    // Returns false exactly when the client itself produced the 500 (no answer could be
    // awaited), so a caller can tell that from an answer with status 500. A post cut short
    // by an exception (a memory shortage) leaves the code 500.
    bool HTTPMethod(std::string_view method, std::string_view url);

    int ResultCode() const { return resultCode_; }
    // Whether the last post ended only once its total time-out had passed.
    bool TotalTimeoutReached() const { return totalTimeoutReached_; }
    // Whether the last post got a whole first line of an answer (empty lines before it not
    // counted), whatever that line said: a peer that took the request and then said
    // nothing, or closed, gives false.
    bool FirstLineArrived() const { return firstLineArrived_; }

    // Safe from any thread and returns at once. The running post, and every later one,
    // sends nothing more and waits no longer, also when a name look-up, a connection
    // attempt or a read wait is already under way; a status line that has already arrived
    // still counts, also when the abort came while the request was being sent.
    // The abort is final for this client.
    void Abort();
    bool Aborted() const { return aborted_.load(); }

private:
    struct Impl;      // the abort signal
    class Exchange;   // one post, step by step
    std::string requestBody_;
    std::string contentType_{kDefaultContentType};
    std::vector<Cookie> cookies_;
    std::shared_ptr<TNameResolver> resolver_;
    int resultCode_ = 0;
    bool firstLineArrived_ = false;
    bool totalTimeoutReached_ = false;
    std::atomic<int> readTimeout_{kDefaultReadTimeout};
    std::atomic<int> totalTimeout_{kDefaultTotalTimeout};
    std::atomic<std::size_t> maxSendPiece_{kDefaultMaxSendPiece};
    std::atomic<bool> aborted_{false};
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
