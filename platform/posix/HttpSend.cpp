// The HTTP/1.0 client over POSIX sockets (Linux and glibc: eventfd, SOCK_CLOEXEC,
// MSG_NOSIGNAL). Names are found by a TNameResolver (posix/NameResolver.cpp).
//
// Every wait (the name look-up, connecting, sending, each read) also watches an eventfd
// that Abort() makes readable, so an abort ends a wait that is already under way. The
// eventfd is never drained: once aborted, every later wait of the client ends at once.
//
// A post runs as steps (THTTPSend::Exchange): build the request, resolve, connect, send,
// read the status line, read the header lines, skip the body. Each step says whether the
// post goes on; how it ended is a PostEnd, and HTTPMethod alone turns that into the result.
#include "platform/HttpSend.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include "OrrinCommon/OrrinStrUtils.h"
#include "platform/posix/AddrInfo.h"
#include "platform/posix/Deadline.h"
#include "platform/posix/PosixError.h"
#include "platform/posix/UniqueFd.h"

namespace platform {

using orrin::SameTextIgnoringAsciiCase;
using orrin::StartsWithIgnoringAsciiCase;
using posix::Deadline;
using posix::UniqueFd;

struct THTTPSend::Impl {
    UniqueFd abortFd{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

    Impl() {
        if (!abortFd.Valid()) posix::ThrowLastOsError("eventfd");
    }

    void Signal() const {
        const std::uint64_t one = 1;
        // Fails only when the counter would overflow, and then it is readable already.
        const ssize_t written = write(abortFd.Get(), &one, sizeof one);
        (void)written;
    }
};

namespace {

// How a post ended, and so what HTTPMethod promises for it: the one place where each ending
// gets its result code and return value.
struct PostEnd {
    enum class Kind {
        ClientFailure,  // no answer could be awaited: 500, and HTTPMethod returns false
        NoStatusLine,   // the host was reached, but no status line decided: 0
        StatusLine,     // a status line arrived: its number
    };
    Kind kind = Kind::ClientFailure;
    int status = 0;

    static PostEnd ClientFailure() { return {Kind::ClientFailure, 0}; }
    static PostEnd NoStatusLine() { return {Kind::NoStatusLine, 0}; }
    static PostEnd StatusLine(int status) { return {Kind::StatusLine, status}; }

    int ResultCode() const {
        switch (kind) {
            case Kind::ClientFailure: return 500;
            case Kind::NoStatusLine: return 0;
            case Kind::StatusLine: return status;
        }
        return 500;
    }
    bool AnswerAwaited() const { return kind != Kind::ClientFailure; }
};

std::string_view Trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

bool HasControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

bool HasBlankOrControlCharacter(std::string_view text) {
    return text.find(' ') != std::string_view::npos || HasControlCharacter(text);
}

// The authority of an address (what stands between "http://" and the path), as written.
struct Authority {
    std::string_view host;    // brackets included
    std::string_view lookup;  // without brackets
    std::optional<std::string_view> portText;  // after the ":", when there is one
};

std::optional<Authority> SplitAuthority(std::string_view authority) {
    Authority parts;
    std::string_view afterHost;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        parts.host = authority.substr(0, close + 1);
        parts.lookup = authority.substr(1, close - 1);
        // Brackets mark an IPv6 literal; a name or an IPv4 address in them is no address.
        if (!IsIpv6Literal(parts.lookup)) return std::nullopt;
        afterHost = authority.substr(close + 1);
        if (!afterHost.empty() && afterHost.front() != ':') return std::nullopt;
    } else {
        parts.host = parts.lookup = authority.substr(0, authority.find(':'));
        afterHost = authority.substr(parts.host.size());
    }
    if (parts.lookup.empty()) return std::nullopt;
    if (!afterHost.empty()) parts.portText = afterHost.substr(1);
    return parts;
}

std::optional<unsigned> PortNumber(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned port = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || ptr != text.data() + text.size() || port == 0 || port > 65535) return std::nullopt;
    return port;
}

// Whether `cookie` came from the host and port of `address`: the host as written, in any
// letter case, and the port by its number.
bool SetBy(const THTTPSend::Cookie& cookie, const HttpAddress& address) {
    return cookie.port == address.portNumber && SameTextIgnoringAsciiCase(cookie.host, address.host);
}

// A peer decides what it sets, so the jar has bounds of its own: a cookie too large, or a
// new one when the jar is full, is not kept; a kept name still takes its new value, so a
// service's session goes on whatever others have set.
void KeepCookie(std::vector<THTTPSend::Cookie>& jar, const HttpAddress& from, std::string_view name,
                std::string_view value) {
    if (name.size() + value.size() > THTTPSend::kMaxCookieBytes) return;
    const auto same = std::find_if(jar.begin(), jar.end(), [&](const THTTPSend::Cookie& cookie) {
        return cookie.name == name && SetBy(cookie, from);
    });
    if (same != jar.end())
        same->value = std::string(value);
    else if (jar.size() < THTTPSend::kMaxCookies)
        jar.push_back({from.host, from.portNumber, std::string(name), std::string(value)});
}

// The text after the status line's first blank up to the next blank: an optional sign, then
// decimal digits, within the signed 32-bit range; 0 when it is anything else.
int StatusNumber(std::string_view line) {
    const std::size_t first = line.find(' ');
    if (first == std::string_view::npos) return 0;
    const std::string_view number = line.substr(first + 1);
    return orrin::ReadDecimalInt32(number.substr(0, number.find(' '))).value_or(0);
}

// A chunk's size line: hexadecimal digits, then perhaps ";" and extensions.
std::optional<std::uint64_t> ChunkSize(std::string_view line) {
    const std::string_view text = Trim(line.substr(0, line.find(';')));
    std::uint64_t size = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), size, 16);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return size;
}

enum class WaitResult { Ready, TimedOut, Aborted, Failed };

// Waits until `fd` reports `events` (or an error or hang-up) or the abort signal fires.
// A negative time-out waits without limit; the abort signal wins over readiness.
WaitResult WaitFor(int fd, short events, int abortFd, int timeoutMs) {
    pollfd fds[2] = {{fd, events, 0}, {abortFd, POLLIN, 0}};
    for (;;) {
        const int ready = poll(fds, 2, timeoutMs);
        if (ready < 0) {
            if (errno == EINTR) continue;  // a signal of the host's; wait anew
            return WaitResult::Failed;
        }
        if (ready == 0) return WaitResult::TimedOut;
        if (fds[1].revents != 0) return WaitResult::Aborted;
        return WaitResult::Ready;
    }
}

// Reads an answer line by line or in counted pieces, waiting at most the client's read
// time-out for each piece of data and never taking more than kMaxAnswerBytes in all.
class AnswerReader {
public:
    enum class Line { Ok, TooLong, End };

    AnswerReader(int fd, int abortFd, const THTTPSend& client, const Deadline& deadline)
        : fd_(fd), abortFd_(abortFd), client_(client), deadline_(deadline) {}

    // Until the status line is decided, an abort or the end of the post's time still lets
    // the reader take data that has already arrived (as a read time-out of 0 would);
    // afterwards either ends reading.
    void StatusLineDecided() { statusLineDecided_ = true; }

    // One line without its LF or CR LF. TooLong: longer than kMaxLineLength.
    Line ReadLine(std::string& line) {
        for (;;) {
            const std::size_t lf = buffer_.find('\n', scanned_);
            if (lf != std::string::npos) {
                std::size_t length = lf - pos_;
                if (length > 0 && buffer_[lf - 1] == '\r') --length;
                if (length > THTTPSend::kMaxLineLength) return Line::TooLong;
                line.assign(buffer_, pos_, length);
                pos_ = scanned_ = lf + 1;
                return Line::Ok;
            }
            scanned_ = buffer_.size();
            // The line's CR may still be missing, hence the one byte of slack.
            if (buffer_.size() - pos_ > THTTPSend::kMaxLineLength + 1) return Line::TooLong;
            if (!Fill()) return Line::End;
        }
    }

    // Reads lines up to and including an empty one; false when the reading ends first.
    bool SkipPastEmptyLine() {
        std::string line;
        do {
            if (ReadLine(line) != Line::Ok) return false;
        } while (!line.empty());
        return true;
    }

    // Discards `count` bytes or what arrives of them.
    void Skip(std::uint64_t count) {
        while (count > 0) {
            const std::size_t available = buffer_.size() - pos_;
            if (available == 0) {
                if (!Fill()) return;
                continue;
            }
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(count, available));
            pos_ += take;
            scanned_ = std::max(scanned_, pos_);
            count -= take;
        }
    }

    void SkipToEnd() {
        do {
            pos_ = scanned_ = buffer_.size();
        } while (Fill());
    }

private:
    enum class Received { Data, Again, Over };

    // Waits for more data and appends it; false when none will come (closed, failed,
    // timed out, aborted, or the bound reached).
    bool Fill() {
        if (ended_) return false;
        DropConsumed();
        for (;;) {
            if (received_ >= THTTPSend::kMaxAnswerBytes) return End();
            const std::optional<WaitResult> wait = AwaitData();
            if (!wait) continue;
            if (*wait != WaitResult::Ready) return End();
            const Received got = Receive();
            if (got == Received::Data) return true;
            if (got == Received::Over) return End();
        }
    }

    void DropConsumed() {
        if (pos_ == buffer_.size()) {
            buffer_.clear();
            pos_ = scanned_ = 0;
        } else if (pos_ > 64 * 1024) {
            buffer_.erase(0, pos_);
            scanned_ -= pos_;
            pos_ = 0;
        }
    }

    // Whether data can be read; none when the question is to be asked again.
    std::optional<WaitResult> AwaitData() const {
        if (client_.Aborted() || deadline_.Passed()) {
            if (statusLineDecided_) return WaitResult::Aborted;
            pollfd fds = {fd_, POLLIN, 0};
            const int ready = poll(&fds, 1, 0);
            if (ready < 0 && errno == EINTR) return std::nullopt;
            return ready > 0 ? WaitResult::Ready : WaitResult::TimedOut;
        }
        const WaitResult wait = WaitFor(fd_, POLLIN, abortFd_, deadline_.Limit(client_.ReadTimeout()));
        // The post's time ran out during the wait: decided above, on the next round.
        if (wait == WaitResult::TimedOut && deadline_.Passed()) return std::nullopt;
        if (wait == WaitResult::Aborted) return std::nullopt;  // decided above, with the flag set
        return wait;
    }

    Received Receive() {
        char chunk[16 * 1024];
        const std::size_t room = std::min(sizeof chunk, THTTPSend::kMaxAnswerBytes - received_);
        const ssize_t got = recv(fd_, chunk, room, 0);
        if (got > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(got));
            received_ += static_cast<std::size_t>(got);
            return Received::Data;
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return Received::Again;
        return Received::Over;
    }

    bool End() {
        ended_ = true;
        return false;
    }

    int fd_;
    int abortFd_;
    const THTTPSend& client_;
    const Deadline& deadline_;
    std::string buffer_;
    std::size_t pos_ = 0;      // first byte not yet consumed
    std::size_t scanned_ = 0;  // bytes from pos_ up to here hold no LF
    std::size_t received_ = 0;
    bool statusLineDecided_ = false;
    bool ended_ = false;
};

// How an answer's body ends, as its header lines say.
struct BodyFraming {
    bool chunked = false;
    std::optional<std::uint64_t> contentLength;  // the first valid Content-Length line's
};

}  // namespace

bool IsIpv6Literal(std::string_view text) {
    // inet_pton reads up to the first zero byte: text with one inside is no address at all.
    if (text.find('\0') != std::string_view::npos) return false;
    in6_addr address{};
    return inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

std::optional<HttpAddress> ParseHttpUrl(std::string_view url) {
    constexpr std::string_view kScheme = "http://";
    if (!StartsWithIgnoringAsciiCase(url, kScheme)) return std::nullopt;
    const std::string_view rest = url.substr(kScheme.size());
    if (HasBlankOrControlCharacter(rest)) return std::nullopt;
    const std::size_t end = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, end);
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
    const std::optional<Authority> parts = SplitAuthority(authority);
    if (!parts) return std::nullopt;
    const std::optional<unsigned> port = parts->portText ? PortNumber(*parts->portText) : 80u;
    if (!port) return std::nullopt;

    HttpAddress address;
    address.host = std::string(parts->host);
    address.lookupHost = std::string(parts->lookup);
    address.portNumber = *port;
    address.port = std::to_string(*port);
    address.hostLine = address.host;
    // The address's own text decides, not the number: "080" is named as it stands.
    if (parts->portText && *parts->portText != "80") address.hostLine.append(":").append(*parts->portText);
    address.pathWritten = end != std::string_view::npos;
    if (!address.pathWritten)
        address.path = "/";
    else
        address.path = (rest[end] == '?' ? "/" : "") + std::string(rest.substr(end));
    return address;
}

// One post, a step at a time. A step that fails ends the post with the PostEnd that Run
// returns for it; the socket and the reader live only as long as the post.
class THTTPSend::Exchange {
public:
    Exchange(THTTPSend& client, const Deadline& deadline)
        : client_(client), deadline_(deadline), abortFd_(client.impl_->abortFd.Get()) {}

    PostEnd Run(std::string_view method, std::string_view url) {
        if (client_.Aborted()) return PostEnd::ClientFailure();
        const std::optional<HttpAddress> address = ParseHttpUrl(url);
        if (!address) return PostEnd::ClientFailure();
        const std::string request = Request(method, *address);
        std::vector<TNameResolver::Endpoint> endpoints;
        if (!Resolve(*address, endpoints)) return PostEnd::ClientFailure();
        const UniqueFd socket = Connect(endpoints);
        if (!socket.Valid() || !Send(socket.Get(), request)) return PostEnd::ClientFailure();

        // From here on the host was reached: an abort, the end of the post's time or a
        // broken answer make the code 0, unless a status line has already arrived. The peer
        // may answer before it has taken the whole request, so the reading still looks at
        // what is there after a send cut short.
        AnswerReader reader(socket.Get(), abortFd_, client_, deadline_);
        const std::optional<int> status = ReadStatusLine(reader);
        if (!status) return PostEnd::NoStatusLine();
        reader.StatusLineDecided();
        // Once the status line has arrived its number stands, however the rest ends.
        BodyFraming framing;
        if (ReadHeaderLines(reader, *address, framing)) SkipBody(reader, *status, framing);
        return PostEnd::StatusLine(*status);
    }

private:
    enum class Attempt { Connected, Failed, GivenUp };

    std::string Request(std::string_view method, const HttpAddress& address) const {
        std::string request;
        request.reserve(256 + client_.requestBody_.size());
        request.append(method).append(" ").append(address.path).append(" HTTP/").append(kProtocol).append("\r\n");
        request.append("Host: ").append(address.hostLine).append("\r\n");
        request.append("Keep-Alive: ").append(std::to_string(kKeepAliveTimeout)).append("\r\n");
        request.append("Connection: keep-alive\r\n");
        bool cookieLine = false;
        for (const Cookie& cookie : client_.cookies_) {
            if (!SetBy(cookie, address)) continue;
            request.append(cookieLine ? "; " : "Cookie: ").append(cookie.name).append("=").append(cookie.value);
            cookieLine = true;
        }
        if (cookieLine) request.append("\r\n");
        request.append("User-Agent: ").append(kUserAgent).append("\r\n");
        request.append("Content-Type: ").append(client_.contentType_).append("\r\n");
        request.append("Content-Length: ").append(std::to_string(client_.requestBody_.size())).append("\r\n");
        request.append("\r\n");
        request.append(client_.requestBody_);
        return request;
    }

    bool Resolve(const HttpAddress& address, std::vector<TNameResolver::Endpoint>& endpoints) const {
        return client_.resolver_->Resolve(address.lookupHost, address.port, abortFd_, deadline_.Left(), endpoints) ==
               TNameResolver::Outcome::Found;
    }

    // The first endpoint that takes the connection, in the resolver's order; none when none
    // does, or when an abort or the end of the post's time comes first.
    UniqueFd Connect(const std::vector<TNameResolver::Endpoint>& endpoints) const {
        for (const TNameResolver::Endpoint& endpoint : endpoints) {
            if (client_.Aborted() || deadline_.Passed()) break;
            UniqueFd socket;
            const Attempt attempt = TryEndpoint(endpoint, socket);
            if (attempt == Attempt::Connected) return socket;
            if (attempt == Attempt::GivenUp) break;
        }
        return UniqueFd();
    }

    Attempt TryEndpoint(const TNameResolver::Endpoint& endpoint, UniqueFd& connected) const {
        const posix::AddrInfoList candidate = posix::NumericAddresses(endpoint.address, endpoint.port);
        if (!candidate) return Attempt::Failed;
        UniqueFd socket(
            ::socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, candidate->ai_protocol));
        if (!socket.Valid()) return Attempt::Failed;
        if (connect(socket.Get(), candidate->ai_addr, candidate->ai_addrlen) != 0) {
            if (errno != EINPROGRESS && errno != EINTR) return Attempt::Failed;
            const Attempt waited = AwaitConnection(socket.Get());
            if (waited != Attempt::Connected) return waited;
        }
        connected = std::move(socket);
        return Attempt::Connected;
    }

    Attempt AwaitConnection(int fd) const {
        // The system's connect time-out bounds the attempt, and the post's own time.
        const WaitResult wait = WaitFor(fd, POLLOUT, abortFd_, deadline_.Left());
        if (wait == WaitResult::Aborted || deadline_.Passed()) return Attempt::GivenUp;
        int error = 0;
        socklen_t length = sizeof error;
        if (wait != WaitResult::Ready || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
            return Attempt::Failed;
        return Attempt::Connected;
    }

    // False when the request cannot be sent. An abort, the end of the post's time or a
    // send piece of 0 stop the sending without failing: the answer is still read.
    bool Send(int fd, std::string_view request) const {
        std::size_t sent = 0;
        while (sent < request.size()) {
            if (client_.Aborted() || deadline_.Passed()) break;
            const std::size_t piece = client_.MaxSendPiece();
            if (piece == 0) break;
            const ssize_t n = send(fd, request.data() + sent, std::min(piece, request.size() - sent), MSG_NOSIGNAL);
            if (n >= 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (errno == EINTR) continue;
            if ((errno != EAGAIN && errno != EWOULDBLOCK) || !AwaitRoom(fd)) return false;
        }
        return true;
    }

    // A peer that takes nothing for a whole read time-out will not take the rest. An abort
    // or the end of the post's time during the wait is no failure: Send stops on its next
    // round.
    bool AwaitRoom(int fd) const {
        const WaitResult wait = WaitFor(fd, POLLOUT, abortFd_, deadline_.Limit(client_.ReadTimeout()));
        if (wait == WaitResult::TimedOut && deadline_.Passed()) return true;
        return wait == WaitResult::Ready || wait == WaitResult::Aborted;
    }

    // The status line's number, past any interim 100 answers; none when no whole status
    // line arrived or the first line is no HTTP line.
    std::optional<int> ReadStatusLine(AnswerReader& reader) {
        std::string line;
        for (;;) {
            if (reader.ReadLine(line) != AnswerReader::Line::Ok) return std::nullopt;
            if (line.empty()) continue;  // empty lines before the status line are skipped
            client_.firstLineArrived_ = true;
            if (!StartsWithIgnoringAsciiCase(line, "HTTP/")) return std::nullopt;
            const int code = StatusNumber(line);
            if (code != 100) return code;
            // An interim answer: its header lines end at an empty line, then the real one follows.
            if (!reader.SkipPastEmptyLine()) return std::nullopt;
        }
    }

    // Up to the empty line that ends them; false when the reading ends first (a header line
    // too long to take, or the end of what is read).
    bool ReadHeaderLines(AnswerReader& reader, const HttpAddress& from, BodyFraming& framing) {
        std::string line;
        for (;;) {
            if (reader.ReadLine(line) != AnswerReader::Line::Ok) return false;
            if (line.empty()) return true;
            TakeHeaderLine(line, from, framing);
        }
    }

    void TakeHeaderLine(std::string_view line, const HttpAddress& from, BodyFraming& framing) {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return;
        const std::string_view name = Trim(line.substr(0, colon));
        const std::string_view value = Trim(line.substr(colon + 1));
        if (StartsWithIgnoringAsciiCase(line, "set-cookie:")) {
            TakeCookie(value, from);
        } else if (SameTextIgnoringAsciiCase(name, "content-length")) {
            std::uint64_t length = 0;
            const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
            if (ec == std::errc() && ptr == value.data() + value.size() && !framing.contentLength)
                framing.contentLength = length;
        } else if (SameTextIgnoringAsciiCase(name, "transfer-encoding") &&
                   orrin::ContainsIgnoringAsciiCase(value, "chunked")) {
            framing.chunked = true;
        }
    }

    // A Set-Cookie line's first name=value pair.
    void TakeCookie(std::string_view value, const HttpAddress& from) {
        const std::string_view pair = Trim(value.substr(0, value.find(';')));
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos) return;
        const std::string_view name = Trim(pair.substr(0, equals));
        // A control character would break the Cookie line of the next request.
        if (name.empty() || HasControlCharacter(pair)) return;
        KeepCookie(client_.cookies_, from, name, Trim(pair.substr(equals + 1)));
    }

    // The body is read only so that the exchange ends cleanly; nothing keeps it.
    static void SkipBody(AnswerReader& reader, int status, const BodyFraming& framing) {
        if ((status >= 100 && status < 200) || status == 204 || status == 304) return;
        if (framing.chunked)
            SkipChunks(reader);
        else if (framing.contentLength)
            reader.Skip(*framing.contentLength);
        else
            reader.SkipToEnd();
    }

    static void SkipChunks(AnswerReader& reader) {
        std::string line;
        for (;;) {
            if (reader.ReadLine(line) != AnswerReader::Line::Ok) return;
            const std::optional<std::uint64_t> size = ChunkSize(line);
            if (!size) return;
            if (*size == 0) {
                reader.SkipPastEmptyLine();  // the trailer lines
                return;
            }
            reader.Skip(*size);
            if (reader.ReadLine(line) != AnswerReader::Line::Ok) return;  // the CR LF after the data
        }
    }

    THTTPSend& client_;
    const Deadline& deadline_;
    int abortFd_;
};

THTTPSend::THTTPSend() : resolver_(TNameResolver::System()), impl_(std::make_unique<Impl>()) {}

void THTTPSend::SetResolver(std::shared_ptr<TNameResolver> resolver) {
    resolver_ = resolver ? std::move(resolver) : TNameResolver::System();
}

THTTPSend::~THTTPSend() = default;

void THTTPSend::Clear() {
    requestBody_.clear();
    contentType_ = std::string(kDefaultContentType);
}

void THTTPSend::Abort() {
    // The flag first: a wait that the signal ends reads it to learn why.
    aborted_.store(true);
    impl_->Signal();
}

bool THTTPSend::HTTPMethod(std::string_view method, std::string_view url) {
    firstLineArrived_ = false;
    const Deadline deadline(TotalTimeout());
    PostEnd end = PostEnd::ClientFailure();
    // However the post ends, a throw included, its result and whether its time had run out
    // by then are set here, on the way out.
    struct Settle {
        THTTPSend& client;
        const PostEnd& end;
        const Deadline& deadline;
        ~Settle() {
            client.resultCode_ = end.ResultCode();
            client.totalTimeoutReached_ = deadline.Passed();
        }
    } settle{*this, end, deadline};
    end = Exchange(*this, deadline).Run(method, url);
    return end.AnswerAwaited();
}

}  // namespace platform
