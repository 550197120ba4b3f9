// The HTTP/1.0 client over POSIX sockets (Linux and glibc: eventfd, getaddrinfo_a,
// SOCK_CLOEXEC, MSG_NOSIGNAL).
//
// Every wait (the name look-up, connecting, sending, each read) also watches an eventfd
// that Abort() makes readable, so an abort ends a wait that is already under way. The
// eventfd is never drained: once aborted, every later wait of the client ends at once.
#include "platform/HttpSend.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/NoDestroy.h"

namespace platform {

struct THTTPSend::Impl {
    int abortFd;

    Impl() : abortFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (abortFd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    ~Impl() { close(abortFd); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void Signal() const {
        const std::uint64_t one = 1;
        // Fails only when the counter would overflow, and then it is readable already.
        const ssize_t written = write(abortFd, &one, sizeof one);
        (void)written;
    }
};

namespace {

class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int Fd() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

struct AddrInfoDeleter {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (AsciiLower(text[i]) != AsciiLower(prefix[i])) return false;
    return true;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && StartsWithNoCase(a, b);
}

bool ContainsNoCase(std::string_view text, std::string_view part) {
    for (std::size_t i = 0; i + part.size() <= text.size(); ++i)
        if (StartsWithNoCase(text.substr(i), part)) return true;
    return false;
}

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

struct HttpAddress {
    std::string hostLine;    // the Host line's value
    std::string lookupHost;  // what name resolution gets (an IPv6 literal without brackets)
    std::string port;        // decimal
    std::string host;        // as the address writes it, without the port
    unsigned portNumber = 80;
    std::string path;        // from the first "/" after the host; "/" when there is none
};

// http://host[:port][/path]; anything else (another scheme, user information, an empty
// host, a bad port, a blank or control character that would break the request) is none.
std::optional<HttpAddress> ParseHttpUrl(std::string_view url) {
    constexpr std::string_view kScheme = "http://";
    if (!StartsWithNoCase(url, kScheme)) return std::nullopt;
    const std::string_view rest = url.substr(kScheme.size());
    if (std::any_of(rest.begin(), rest.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u <= 0x20 || u == 0x7f;
        }))
        return std::nullopt;

    const std::size_t end = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, end);
    HttpAddress address;
    if (end == std::string_view::npos)
        address.path = "/";
    else if (rest[end] == '?')
        address.path = "/" + std::string(rest.substr(end));
    else
        address.path = std::string(rest.substr(end));
    if (authority.find('@') != std::string_view::npos) return std::nullopt;

    std::string_view host, lookup, portText;
    bool portNamed = false;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        lookup = authority.substr(1, close - 1);
        // Brackets mark an IPv6 literal; a name or an IPv4 address in them is no address.
        if (!IsIpv6Literal(lookup)) return std::nullopt;
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            portText = after.substr(1);
            portNamed = true;
        }
    } else {
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        lookup = host;
        if (colon != std::string_view::npos) {
            portText = authority.substr(colon + 1);
            portNamed = true;
        }
    }
    if (lookup.empty()) return std::nullopt;

    unsigned port = 80;
    if (portNamed) {
        if (portText.empty() || portText.size() > 5) return std::nullopt;
        const auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
        if (ec != std::errc() || ptr != portText.data() + portText.size() || port == 0 || port > 65535)
            return std::nullopt;
    }
    address.hostLine = std::string(host);
    // The address's own text decides, not the number: "080" is named as it stands.
    if (portNamed && portText != "80") {
        address.hostLine += ':';
        address.hostLine += portText;
    }
    address.lookupHost = std::string(lookup);
    address.port = std::to_string(port);
    address.host = std::string(host);
    address.portNumber = port;
    return address;
}

// Whether `cookie` came from the host and port of `address`: the host as written, in any
// letter case, and the port by its number.
bool SetBy(const THTTPSend::Cookie& cookie, const HttpAddress& address) {
    return cookie.port == address.portNumber && EqualsNoCase(cookie.host, address.host);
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
    std::string_view number = line.substr(first + 1);
    number = number.substr(0, number.find(' '));
    const bool negative = !number.empty() && number.front() == '-';
    if (!number.empty() && (number.front() == '+' || number.front() == '-')) number.remove_prefix(1);
    // from_chars alone would take a second sign ("+-6") and stop at the first non-digit.
    if (number.empty() || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    std::int64_t magnitude = 0;
    const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), magnitude);
    if (ec != std::errc() || ptr != number.data() + number.size()) return 0;
    const std::int64_t code = negative ? -magnitude : magnitude;
    if (code < std::numeric_limits<std::int32_t>::min() || code > std::numeric_limits<std::int32_t>::max()) return 0;
    return static_cast<int>(code);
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

using Clock = std::chrono::steady_clock;

// The end of one post's time: each wait takes the smaller of its own limit and what is left.
class Deadline {
public:
    explicit Deadline(int totalMs) : end_(Clock::now() + std::chrono::milliseconds(totalMs)) {}
    bool Passed() const { return Clock::now() >= end_; }
    // Milliseconds left, rounded up so that a wait never ends before the bound.
    int Left() const {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now()).count();
        return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    // `limitMs` (negative: none) cut down to what is left.
    int Limit(int limitMs) const { return limitMs < 0 ? Left() : std::min(limitMs, Left()); }

private:
    Clock::time_point end_;
};

void AppendEndpoints(const addrinfo* list, std::vector<TNameResolver::Endpoint>& found) {
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        char address[NI_MAXHOST];
        char port[NI_MAXSERV];
        if (getnameinfo(entry->ai_addr, entry->ai_addrlen, address, sizeof address, port, sizeof port,
                        NI_NUMERICHOST | NI_NUMERICSERV) == 0)
            found.push_back({address, port});
    }
}

// One look-up handed to glibc's resolver threads. glibc writes into it until the look-up
// ends, so it keeps its place in memory for as long as that may be.
struct PendingLookup {
    std::string host;
    std::string port;
    addrinfo hints{};
    gaicb request{};

    PendingLookup(std::string h, std::string p) : host(std::move(h)), port(std::move(p)) {
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        request.ar_name = host.c_str();
        request.ar_service = port.c_str();
        request.ar_request = &hints;
    }
    ~PendingLookup() {
        if (request.ar_result != nullptr) freeaddrinfo(request.ar_result);
    }
    PendingLookup(const PendingLookup&) = delete;
    PendingLookup& operator=(const PendingLookup&) = delete;
};

// Look-ups that were given up while glibc still worked on them. Each is freed once glibc
// has written its result, when a later look-up begins or at the unload; what is still under
// way then stays listed, so it is never freed under glibc's hands.
struct AbandonedLookups {
    std::mutex lock;
    std::vector<std::unique_ptr<PendingLookup>> lookups;  // guarded by lock

    void FreeFinished() {
        std::lock_guard guard(lock);
        // Once glibc has written the result it no longer touches the request: the thread
        // that ran it only takes it off glibc's own list.
        std::erase_if(lookups, [](const std::unique_ptr<PendingLookup>& lookup) {
            return gai_error(&lookup->request) != EAI_INPROGRESS;
        });
        if (lookups.empty()) decltype(lookups)().swap(lookups);  // the list's own memory too, for the unload
    }
    void Abandon(std::unique_ptr<PendingLookup> lookup) {
        // A look-up that has not begun can be taken back; one that runs cannot.
        if (gai_cancel(&lookup->request) != EAI_NOTCANCELED) return;
        std::lock_guard guard(lock);
        lookups.push_back(std::move(lookup));
    }
};

NoDestroy<AbandonedLookups> gAbandoned;

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer knows nothing of glibc's resolver threads and fails as soon as one of them
// allocates memory. Its build resolves on the calling thread, where an abort takes effect
// once the look-up returns; the other builds test the look-up in the background.
constexpr bool kLookUpInBackground = false;
#else
constexpr bool kLookUpInBackground = true;
#endif

// getaddrinfo_a without a notification: glibc's own threads do the look-up and signal no
// one, so nothing of this library runs on them, and this thread reads the look-up's state
// between short waits on the abort descriptor. Nothing of glibc's own waiting is used:
// gai_suspend (and GAI_WAIT) links a waiter that lives on the caller's stack into the
// request, and when the look-up ends just as the wait times out, gai_suspend can return with
// it still linked; glibc's resolver thread then writes through it into a stack frame that
// is gone.
class SystemResolver : public TNameResolver {
public:
    Outcome Resolve(const std::string& host, const std::string& port, int abortFd, int timeoutMs,
                    std::vector<Endpoint>& found) override {
        // A numeric address needs no look-up at all.
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo* numeric = nullptr;
        if (getaddrinfo(host.c_str(), port.c_str(), &hints, &numeric) == 0) {
            const std::unique_ptr<addrinfo, AddrInfoDeleter> owned(numeric);
            AppendEndpoints(numeric, found);
            return found.empty() ? Outcome::NotFound : Outcome::Found;
        }

        if (!kLookUpInBackground) {
            hints.ai_flags = AI_NUMERICSERV;
            addrinfo* list = nullptr;
            if (getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return Outcome::NotFound;
            const std::unique_ptr<addrinfo, AddrInfoDeleter> owned(list);
            AppendEndpoints(list, found);
            return found.empty() ? Outcome::NotFound : Outcome::Found;
        }

        gAbandoned->FreeFinished();
        const Deadline deadline(timeoutMs < 0 ? (1 << 30) : timeoutMs);
        auto lookup = std::make_unique<PendingLookup>(host, port);
        gaicb* list[1] = {&lookup->request};
        // With GAI_NOWAIT and no notification glibc links nothing of this thread's into the
        // request.
        if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) return Outcome::NotFound;
        // An abort ends a wait at once; the slice only bounds how late the end of the
        // look-up is seen: a quarter of the time it has taken so far, 1-10 ms, so that a
        // quick look-up is seen quickly and a slow one costs few wake-ups.
        const Clock::time_point start = Clock::now();
        for (;;) {
            const int state = gai_error(&lookup->request);
            if (state != EAI_INPROGRESS) {
                if (state != 0) return Outcome::NotFound;
                AppendEndpoints(lookup->request.ar_result, found);
                return found.empty() ? Outcome::NotFound : Outcome::Found;
            }
            if (deadline.Passed()) {
                gAbandoned->Abandon(std::move(lookup));
                return Outcome::TimedOut;
            }
            const auto takenMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            const int sliceMs = static_cast<int>(std::clamp<long long>(takenMs / 4, 1, kMaxSliceMs));
            pollfd abort = {abortFd, POLLIN, 0};
            const int ready = poll(&abort, 1, std::min(sliceMs, deadline.Left()));
            if (ready > 0) {
                gAbandoned->Abandon(std::move(lookup));
                return Outcome::Aborted;
            }
            // A wait that cannot be made would turn this loop into a spin: the look-up is
            // given up instead.
            if (ready < 0 && errno != EINTR) {
                gAbandoned->Abandon(std::move(lookup));
                return Outcome::NotFound;
            }
        }
    }

private:
    static constexpr int kMaxSliceMs = 10;
};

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
    // Waits for more data and appends it; false when none will come (closed, failed,
    // timed out, aborted, or the bound reached).
    bool Fill() {
        if (ended_) return false;
        if (pos_ == buffer_.size()) {
            buffer_.clear();
            pos_ = scanned_ = 0;
        } else if (pos_ > 64 * 1024) {
            buffer_.erase(0, pos_);
            scanned_ -= pos_;
            pos_ = 0;
        }
        for (;;) {
            if (received_ >= THTTPSend::kMaxAnswerBytes) return End();
            WaitResult wait;
            if (client_.Aborted() || deadline_.Passed()) {
                if (statusLineDecided_) return End();
                pollfd fds = {fd_, POLLIN, 0};
                const int ready = poll(&fds, 1, 0);
                if (ready < 0 && errno == EINTR) continue;
                wait = ready > 0 ? WaitResult::Ready : WaitResult::TimedOut;
            } else {
                wait = WaitFor(fd_, POLLIN, abortFd_, deadline_.Limit(client_.ReadTimeout()));
                // The post's time ran out during the wait: decided above, on the next round.
                if (wait == WaitResult::TimedOut && deadline_.Passed()) continue;
            }
            if (wait == WaitResult::Aborted) continue;  // decided above, with the flag set
            if (wait != WaitResult::Ready) return End();

            char chunk[16 * 1024];
            const std::size_t room = std::min(sizeof chunk, THTTPSend::kMaxAnswerBytes - received_);
            const ssize_t got = recv(fd_, chunk, room, 0);
            if (got > 0) {
                buffer_.append(chunk, static_cast<std::size_t>(got));
                received_ += static_cast<std::size_t>(got);
                return true;
            }
            if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            return End();
        }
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

}  // namespace

bool IsIpv6Literal(std::string_view text) {
    // inet_pton reads up to the first zero byte: text with one inside is no address at all.
    if (text.find('\0') != std::string_view::npos) return false;
    in6_addr address{};
    return inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

void TNameResolver::FreeEndedLookups() {
    if (kLookUpInBackground) gAbandoned->FreeFinished();
}

std::shared_ptr<TNameResolver> TNameResolver::System() {
    static const std::shared_ptr<TNameResolver> system = std::make_shared<SystemResolver>();
    return system;
}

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
    resultCode_ = 500;
    firstLineArrived_ = false;
    const Deadline deadline(TotalTimeout());
    // However the post ends, whether its time had run out by then.
    struct TimeReport {
        const Deadline& deadline;
        bool& reached;
        ~TimeReport() { reached = deadline.Passed(); }
    } timeReport{deadline, totalTimeoutReached_};
    if (Aborted()) return false;
    const std::optional<HttpAddress> address = ParseHttpUrl(url);
    if (!address) return false;

    std::string request;
    request.reserve(256 + requestBody_.size());
    request.append(method).append(" ").append(address->path).append(" HTTP/").append(kProtocol).append("\r\n");
    request.append("Host: ").append(address->hostLine).append("\r\n");
    request.append("Keep-Alive: ").append(std::to_string(kKeepAliveTimeout)).append("\r\n");
    request.append("Connection: keep-alive\r\n");
    bool cookieLine = false;
    for (const Cookie& cookie : cookies_) {
        if (!SetBy(cookie, *address)) continue;
        request.append(cookieLine ? "; " : "Cookie: ").append(cookie.name).append("=").append(cookie.value);
        cookieLine = true;
    }
    if (cookieLine) request.append("\r\n");
    request.append("User-Agent: ").append(kUserAgent).append("\r\n");
    request.append("Content-Type: ").append(contentType_).append("\r\n");
    request.append("Content-Length: ").append(std::to_string(requestBody_.size())).append("\r\n");
    request.append("\r\n");
    request.append(requestBody_);

    const int abortFd = impl_->abortFd;
    std::vector<TNameResolver::Endpoint> endpoints;
    if (resolver_->Resolve(address->lookupHost, address->port, abortFd, deadline.Left(), endpoints) !=
        TNameResolver::Outcome::Found)
        return false;

    Socket socket;
    for (const TNameResolver::Endpoint& endpoint : endpoints) {
        if (Aborted() || deadline.Passed()) return false;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo* found = nullptr;
        if (getaddrinfo(endpoint.address.c_str(), endpoint.port.c_str(), &hints, &found) != 0) continue;
        const std::unique_ptr<addrinfo, AddrInfoDeleter> candidate(found);
        Socket attempt(::socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                candidate->ai_protocol));
        if (!attempt.Valid()) continue;
        if (connect(attempt.Fd(), candidate->ai_addr, candidate->ai_addrlen) != 0) {
            if (errno != EINPROGRESS && errno != EINTR) continue;
            // The system's connect time-out bounds the attempt, and the post's own time.
            const WaitResult wait = WaitFor(attempt.Fd(), POLLOUT, abortFd, deadline.Left());
            if (wait == WaitResult::Aborted || deadline.Passed()) return false;
            int error = 0;
            socklen_t length = sizeof error;
            if (wait != WaitResult::Ready ||
                getsockopt(attempt.Fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
                continue;
        }
        socket = std::move(attempt);
        break;
    }
    if (!socket.Valid()) return false;

    // From here on an abort or the end of the post's time makes the code 0 (the host was
    // reached), unless a status line has already arrived: the peer may answer before it has
    // taken the whole request, so the reading below still looks at what is there.
    std::size_t sent = 0;
    while (sent < request.size()) {
        if (Aborted() || deadline.Passed()) break;
        const std::size_t piece = MaxSendPiece();
        if (piece == 0) break;  // nothing more is sent; the answer is still awaited
        const ssize_t n = send(socket.Fd(), request.data() + sent, std::min(piece, request.size() - sent),
                               MSG_NOSIGNAL);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        // A peer that takes nothing for a whole read time-out will not take the rest.
        const WaitResult wait = WaitFor(socket.Fd(), POLLOUT, abortFd, deadline.Limit(ReadTimeout()));
        if (wait == WaitResult::TimedOut && deadline.Passed()) continue;
        if (wait != WaitResult::Ready && wait != WaitResult::Aborted) return false;
    }

    resultCode_ = 0;
    AnswerReader reader(socket.Fd(), abortFd, *this, deadline);
    std::string line;
    int code = 0;
    for (;;) {
        if (reader.ReadLine(line) != AnswerReader::Line::Ok) return true;
        if (line.empty()) continue;  // empty lines before the status line are skipped
        firstLineArrived_ = true;
        if (!StartsWithNoCase(line, "HTTP/")) return true;
        code = StatusNumber(line);
        if (code != 100) break;
        // An interim answer: its header lines end at an empty line, then the real one follows.
        do {
            if (reader.ReadLine(line) != AnswerReader::Line::Ok) return true;
        } while (!line.empty());
    }
    resultCode_ = code;
    reader.StatusLineDecided();

    bool chunked = false;
    std::optional<std::uint64_t> contentLength;
    for (;;) {
        // A header line too long to take, or the end of what is read, ends the reading; the
        // status line has decided the code.
        if (reader.ReadLine(line) != AnswerReader::Line::Ok) return true;
        if (line.empty()) break;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string_view name = Trim(std::string_view(line).substr(0, colon));
        const std::string_view value = Trim(std::string_view(line).substr(colon + 1));
        if (StartsWithNoCase(line, "set-cookie:")) {
            const std::string_view pair = Trim(value.substr(0, value.find(';')));
            const std::size_t equals = pair.find('=');
            if (equals == std::string_view::npos) continue;
            const std::string_view cookieName = Trim(pair.substr(0, equals));
            const std::string_view cookieValue = Trim(pair.substr(equals + 1));
            // A control character would break the Cookie line of the next request.
            if (cookieName.empty() || HasControlCharacter(pair)) continue;
            KeepCookie(cookies_, *address, cookieName, cookieValue);
        } else if (EqualsNoCase(name, "content-length")) {
            std::uint64_t length = 0;
            const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
            if (ec == std::errc() && ptr == value.data() + value.size() && !contentLength) contentLength = length;
        } else if (EqualsNoCase(name, "transfer-encoding") && ContainsNoCase(value, "chunked")) {
            chunked = true;
        }
    }

    // The body is read only so that the exchange ends cleanly; nothing keeps it.
    if ((code >= 100 && code < 200) || code == 204 || code == 304) return true;
    if (chunked) {
        for (;;) {
            if (reader.ReadLine(line) != AnswerReader::Line::Ok) return true;
            const std::string_view sizeText = Trim(std::string_view(line).substr(0, line.find(';')));
            std::uint64_t size = 0;
            const auto [ptr, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 16);
            if (sizeText.empty() || ec != std::errc() || ptr != sizeText.data() + sizeText.size()) return true;
            if (size == 0) {
                // Trailer lines up to the empty line.
                do {
                    if (reader.ReadLine(line) != AnswerReader::Line::Ok) return true;
                } while (!line.empty());
                return true;
            }
            reader.Skip(size);
            if (reader.ReadLine(line) != AnswerReader::Line::Ok) return true;  // the CR LF after the data
        }
    }
    if (contentLength)
        reader.Skip(*contentLength);
    else
        reader.SkipToEnd();
    return true;
}

}  // namespace platform
