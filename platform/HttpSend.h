// A small HTTP/1.0 client: one request per connection, the result code of the answer's
// status line, and the cookies earlier answers set.
//
// One object serves one thread, with three exceptions that another thread may use while a
// post runs: the read time-out, the largest send piece and Abort().
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

class THTTPSend {
public:
    static constexpr int kDefaultReadTimeout = 90000;              // ms
    static constexpr std::size_t kDefaultMaxSendPiece = 65536;     // bytes
    static constexpr std::string_view kProtocol = "1.0";
    static constexpr int kKeepAliveTimeout = 300;
    static constexpr std::string_view kUserAgent = "Mozilla/4.0 (compatible; Synapse)";
    static constexpr std::string_view kDefaultContentType = "text/html";
    // What a misbehaving peer may make the client read: a status or header line longer
    // than kMaxLineLength is no HTTP answer; an answer is read only up to kMaxAnswerBytes,
    // then the connection is closed.
    static constexpr std::size_t kMaxLineLength = 8 * 1024;
    static constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;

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

    // name=value pairs from the answers' "Set-Cookie" lines, in the order their names
    // first arrived; a later pair of the same name replaces the value in place.
    const std::vector<std::pair<std::string, std::string>>& Cookies() const { return cookies_; }

    // Sends `method` for `url` (http://host[:port][/path]) with the request body, reads
    // the answer and closes the connection. ResultCode() is then:
    //  500  the address is not a usable http:// address, the host cannot be resolved or
    //       connected, the request cannot be sent, or an abort came before the connection
    //       was made;
    //  0    no whole status line arrived (a wait timed out, the connection closed or
    //       failed, an abort came), the first line does not begin with "HTTP/" in any
    //       letter case, or a status or header line is too long;
    //  else the number of the status line (0 when it is not a decimal integer); a status
    //       100 is skipped and the next status line decides.
    // Returns false exactly when the client itself produced the 500 (no answer could be
    // awaited), so a caller can tell that from an answer with status 500.
    bool HTTPMethod(std::string_view method, std::string_view url);

    int ResultCode() const { return resultCode_; }

    // Safe from any thread and returns at once. The running post, and every later one,
    // sends nothing more and waits no longer, also when a connection attempt or a read
    // wait is already under way; a status line that has already arrived still counts.
    // The abort is final for this client.
    void Abort();
    bool Aborted() const { return aborted_.load(); }

private:
    struct Impl;  // the abort signal
    std::string requestBody_;
    std::string contentType_{kDefaultContentType};
    std::vector<std::pair<std::string, std::string>> cookies_;
    int resultCode_ = 0;
    std::atomic<int> readTimeout_{kDefaultReadTimeout};
    std::atomic<std::size_t> maxSendPiece_{kDefaultMaxSendPiece};
    std::atomic<bool> aborted_{false};
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
