// A process of its own for the tests of the system's name look-ups: it answers names with a
// small name server of its own and looks them up through the library's real resolver.
// Started by fw_private_ns with a private resolv.conf ("nameserver 127.0.0.153",
// "options timeout:1 attempts:1") and nsswitch.conf ("hosts: files dns") bound over the
// machine's. First thing, while it has one thread, it takes a network namespace of its own
// with only the loopback device up, so that its name server on 127.0.0.153 port 53 is the
// only one there and nobody else's look-ups reach it.
//
//   many <threads> <count>  <threads> threads each look up kQuickName <count> times, most
//                           of the look-ups aborted at a random moment; prints
//                           "done found=<n> aborted=<n>"
//   unload <library> <n>    loads the library (settings from the environment, the service
//                           named kSlowName), starts <n> uploads, aborts them while their
//                           look-ups wait for the name server, waits for them, waits until
//                           the look-ups have ended, unloads the library; prints "unloaded"
//
// Names the server does not know get "no such name" at once. Anything unexpected prints a
// line beginning with "error" and ends with exit code 1; a namespace that cannot be made,
// with 125.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <queue>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Fernwick/Fernwick.h"
#include "platform/NameResolver.h"
#include "tests/LoadedLibrary.h"
#include "tests/ThreadCount.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Answered after 0-30 ms, many of the delays close to a multiple of 10 ms: a look-up that
// ends just as a 10 ms slice of a wait ends is the case that once crashed.
constexpr const char* kQuickName = "quick.fernwick.test";
// Answered after kSlowDelay: long enough for an abort to find the look-up under way.
constexpr const char* kSlowName = "slow.fernwick.test";
constexpr milliseconds kSlowDelay{300};
constexpr const char* kServerAddress = "127.0.0.153";
constexpr const char* kAnswerAddress = "127.0.0.1";

[[noreturn]] void Fail(const std::string& what) {
    std::printf("error %s\n", what.c_str());
    std::fflush(stdout);
    std::exit(1);
}

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// A network namespace of this process's own, with its loopback device up.
void PrivateNetwork() {
    if (unshare(CLONE_NEWNET) != 0) {
        std::printf("error %s\n", SystemError("unshare(CLONE_NEWNET)").c_str());
        std::fflush(stdout);
        std::exit(125);
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Fail(SystemError("socket"));
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) Fail(SystemError("SIOCGIFFLAGS lo"));
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (ioctl(fd, SIOCSIFFLAGS, &request) != 0) Fail(SystemError("SIOCSIFFLAGS lo"));
    close(fd);
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "descriptor");
    }
    ~Descriptor() { close(fd_); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Fd() const { return fd_; }

private:
    int fd_;
};

bool SameNameNoCase(const std::string& a, const char* b) {
    return a.size() == std::strlen(b) &&
           std::equal(a.begin(), a.end(), b, [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// Answers A and AAAA questions over UDP, each after a delay of its own. kQuickName and
// kSlowName have the address kAnswerAddress and no IPv6 address; other names do not exist.
class NameServer {
public:
    NameServer()
        : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)),
          stop_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        inet_pton(AF_INET, kServerAddress, &address.sin_addr);
        if (bind(socket_.Fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::system_error(errno, std::generic_category(), "bind 127.0.0.153:53");
        thread_ = std::thread([this] { Serve(); });
    }
    ~NameServer() {
        const std::uint64_t one = 1;
        if (write(stop_.Fd(), &one, sizeof one) < 0) std::abort();
        thread_.join();
    }
    NameServer(const NameServer&) = delete;
    NameServer& operator=(const NameServer&) = delete;

    // Questions for kSlowName received so far (A and AAAA each count).
    int SlowQuestions() const { return slowQuestions_.load(); }

private:
    struct Pending {
        Clock::time_point due;
        std::string reply;
        sockaddr_in peer;
        bool operator>(const Pending& other) const { return due > other.due; }
    };

    microseconds QuickDelay() {
        // Half spread evenly over 0-30 ms, half within 0.3 ms of 0, 10, 20 or 30 ms.
        if (random_() % 2 == 0) return microseconds(random_() % 30001);
        const long base = static_cast<long>(random_() % 4) * 10000;
        return microseconds(std::max(0L, base + static_cast<long>(random_() % 601) - 300));
    }

    void Serve() {
        std::priority_queue<Pending, std::vector<Pending>, std::greater<>> pending;
        for (;;) {
            int timeoutMs = -1;
            if (!pending.empty()) {
                const auto left = std::chrono::ceil<milliseconds>(pending.top().due - Clock::now()).count();
                timeoutMs = static_cast<int>(std::max<long long>(0, left));
            }
            pollfd fds[2] = {{socket_.Fd(), POLLIN, 0}, {stop_.Fd(), POLLIN, 0}};
            if (poll(fds, 2, timeoutMs) < 0 && errno != EINTR) Fail(SystemError("name server poll"));
            if (fds[1].revents != 0) return;
            for (;;) {
                char query[512];
                sockaddr_in peer{};
                socklen_t length = sizeof peer;
                const ssize_t n =
                    recvfrom(socket_.Fd(), query, sizeof query, 0, reinterpret_cast<sockaddr*>(&peer), &length);
                if (n < 0) break;
                std::string name;
                Pending reply{Clock::now(), Answer(std::string(query, static_cast<std::size_t>(n)), name), peer};
                if (reply.reply.empty()) continue;
                if (SameNameNoCase(name, kQuickName)) {
                    reply.due += QuickDelay();
                } else if (SameNameNoCase(name, kSlowName)) {
                    reply.due += kSlowDelay;
                    slowQuestions_.fetch_add(1);
                }
                pending.push(std::move(reply));
            }
            while (!pending.empty() && pending.top().due <= Clock::now()) {
                const Pending& due = pending.top();
                sendto(socket_.Fd(), due.reply.data(), due.reply.size(), 0, reinterpret_cast<const sockaddr*>(&due.peer),
                       sizeof due.peer);
                pending.pop();
            }
        }
    }

    // The reply to one query (empty when it is none to answer); `name` gets the name asked.
    static std::string Answer(const std::string& query, std::string& name) {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(query[i]); };
        if (query.size() < 12 || (byte(2) & 0x80) != 0 || byte(4) != 0 || byte(5) != 1) return {};
        std::size_t at = 12;
        while (at < query.size() && byte(at) != 0) {
            const std::size_t label = byte(at);
            if (label > 63 || at + 1 + label >= query.size()) return {};
            if (!name.empty()) name += '.';
            name.append(query, at + 1, label);
            at += 1 + label;
        }
        if (at + 5 > query.size()) return {};
        const std::size_t questionEnd = at + 5;
        const unsigned type = byte(at + 1) << 8 | byte(at + 2);
        const bool known = SameNameNoCase(name, kQuickName) || SameNameNoCase(name, kSlowName);
        const bool address = known && type == 1;  // A

        std::string reply = query.substr(0, questionEnd);
        reply[2] = static_cast<char>(0x80 | (byte(2) & 0x79));  // an answer; opcode and RD kept
        reply[3] = static_cast<char>(0x80 | (known ? 0 : 3));   // recursion available; no such name
        reply[6] = 0;
        reply[7] = address ? 1 : 0;
        reply[8] = reply[9] = reply[10] = reply[11] = 0;  // nothing more (an EDNS record is dropped)
        if (address) {
            const unsigned char record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4};
            reply.append(reinterpret_cast<const char*>(record), sizeof record);
            in_addr answer{};
            inet_pton(AF_INET, kAnswerAddress, &answer);
            reply.append(reinterpret_cast<const char*>(&answer), 4);
        }
        return reply;
    }

    Descriptor socket_;
    Descriptor stop_;
    std::mt19937 random_{std::random_device{}()};  // used by the server's thread only
    std::atomic<int> slowQuestions_{0};
    std::thread thread_;
};

// glibc's resolver threads end once they have had no look-up for a while, which they get
// only after the look-ups they ran have ended.
void AwaitResolverThreadsEnd(std::size_t own) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (fwtest::ThreadCount() > own) {
        if (Clock::now() >= deadline) Fail("the resolver's threads did not end");
        std::this_thread::sleep_for(milliseconds(20));
    }
}

struct Counts {
    std::atomic<long> found{0};
    std::atomic<long> aborted{0};
    std::mutex lock;
    std::string firstError;  // guarded by lock

    void Error(const std::string& what) {
        std::lock_guard guard(lock);
        if (firstError.empty()) firstError = what;
    }
};

// `count` look-ups of kQuickName. Seven in eight are aborted by a timer that fires at a
// random moment within the first 20 ms; the others must find the address.
void LookUps(int count, unsigned seed, Counts& counts) {
    using Outcome = platform::TNameResolver::Outcome;
    const std::shared_ptr<platform::TNameResolver> resolver = platform::TNameResolver::System();
    std::mt19937 random(seed);
    for (int i = 0; i < count; ++i) {
        const Descriptor timer(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
        const bool abort = random() % 8 != 0;
        const long abortUs = static_cast<long>(random() % 20001);
        if (abort) {
            itimerspec when{};
            when.it_value.tv_sec = 0;
            when.it_value.tv_nsec = std::max(1L, abortUs * 1000L);  // zero would disarm it
            if (timerfd_settime(timer.Fd(), 0, &when, nullptr) != 0) Fail(SystemError("timerfd_settime"));
        }
        std::vector<platform::TNameResolver::Endpoint> found;
        const auto start = Clock::now();
        const Outcome outcome = resolver->Resolve(kQuickName, "80", timer.Fd(), 10000, found);
        const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
        if (outcome == Outcome::Found) {
            if (found.size() != 1 || found[0].address != kAnswerAddress || found[0].port != "80")
                counts.Error("found something else than 127.0.0.1:80");
            counts.found.fetch_add(1);
        } else if (outcome == Outcome::Aborted && abort) {
            // The abort ends the wait at once; the bound leaves room for a loaded machine.
            if (took > milliseconds(abortUs / 1000) + milliseconds(2000))
                counts.Error("an abort took " + std::to_string(took.count()) + " ms to end the look-up");
            counts.aborted.fetch_add(1);
        } else {
            counts.Error("look-up " + std::to_string(i) + " ended with outcome " +
                         std::to_string(static_cast<int>(outcome)) + (abort ? " (aborted)" : " (not aborted)") +
                         " after " + std::to_string(took.count()) + " ms");
        }
    }
}

int Many(int threads, int count) {
    const std::size_t own = fwtest::ThreadCount();
    Counts counts;
    {
        const NameServer server;
        std::vector<std::thread> running;
        std::random_device seeds;
        for (int t = 0; t < threads; ++t) running.emplace_back(LookUps, count, seeds(), std::ref(counts));
        for (std::thread& thread : running) thread.join();
        // The server answers the look-ups given up at an abort, so that they end.
        AwaitResolverThreadsEnd(own + 1);
    }
    if (!counts.firstError.empty()) Fail(counts.firstError);
    std::printf("done found=%ld aborted=%ld\n", counts.found.load(), counts.aborted.load());
    return 0;
}

std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

int Unload(const std::string& path, int uploads) {
    const std::size_t own = fwtest::ThreadCount();
    {
        const NameServer server;
        fwtest::LoadedLibrary library(path);
        const auto upload = library.Function<decltype(UploadUserTraceInfo)>("UploadUserTraceInfo");
        for (int i = 0; i < uploads; ++i) {
            const std::u16string text = Wide("event " + std::to_string(i));
            if (upload(text.c_str(), text.c_str(), text.c_str(), text.c_str(), text.c_str(), text.c_str(),
                       text.c_str()) != FERNWICK_OK)
                Fail("an upload was refused");
        }
        // Each look-up asks for an IPv4 and an IPv6 address.
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (server.SlowQuestions() < 2 * uploads) {
            if (Clock::now() >= deadline) Fail("the uploads did not look the service up");
            std::this_thread::sleep_for(milliseconds(1));
        }
        if (library.Function<decltype(TerminateUpLoadTraceLog)>("TerminateUpLoadTraceLog")() != FERNWICK_OK ||
            library.Function<decltype(WaitForUpLoadUserTraceLog)>("WaitForUpLoadUserTraceLog")() != FERNWICK_OK)
            Fail("the uploads could not be aborted and awaited");
        // The look-ups the aborts gave up end in the background; the unload comes after.
        AwaitResolverThreadsEnd(own + 1);
        if (library.Close() != 0) Fail("dlclose failed");
    }
    std::puts("unloaded");
    return 0;
}

int Run(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "many" && argc == 4) return Many(std::atoi(argv[2]), std::atoi(argv[3]));
    if (mode == "unload" && argc == 4) return Unload(argv[2], std::atoi(argv[3]));
    Fail("usage: many <threads> <count> | unload <library> <uploads>");
}

}  // namespace

int main(int argc, char** argv) {
    PrivateNetwork();
    try {
        const int code = Run(argc, argv);
        std::fflush(stdout);
        return code;
    } catch (const std::exception& e) {
        Fail(e.what());
    }
}
