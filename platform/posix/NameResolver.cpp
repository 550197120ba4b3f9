// The system's name resolver over glibc's getaddrinfo_a (Linux and glibc).
//
// Look-ups run on glibc's own threads and may outlast the call that began them: one given up
// (an abort, the end of its time) stays allocated until glibc has written its result, so it
// is never freed under glibc's hands.
#include "platform/NameResolver.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include "platform/NoDestroy.h"
#include "platform/posix/AddrInfo.h"
#include "platform/posix/Deadline.h"

namespace platform {
namespace {

using posix::AddrInfoList;
using posix::Clock;
using posix::Deadline;
using Outcome = TNameResolver::Outcome;

void AppendEndpoints(const addrinfo* list, std::vector<TNameResolver::Endpoint>& found) {
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        char address[NI_MAXHOST];
        char port[NI_MAXSERV];
        if (getnameinfo(entry->ai_addr, entry->ai_addrlen, address, sizeof address, port, sizeof port,
                        NI_NUMERICHOST | NI_NUMERICSERV) == 0)
            found.push_back({address, port});
    }
}

Outcome Take(const addrinfo* list, std::vector<TNameResolver::Endpoint>& found) {
    AppendEndpoints(list, found);
    return found.empty() ? Outcome::NotFound : Outcome::Found;
}

// One look-up handed to glibc's resolver threads. glibc writes into it until the look-up
// ends, so it keeps its place in memory for as long as that may be.
struct PendingLookup {
    std::string host;
    std::string port;
    addrinfo hints = posix::StreamHints(AI_NUMERICSERV);
    gaicb request{};

    PendingLookup(std::string h, std::string p) : host(std::move(h)), port(std::move(p)) {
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
    std::mutex lock;  // a leaf: Fernwick/FWLocks.h (#12)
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
        if (const AddrInfoList numeric = posix::NumericAddresses(host, port)) return Take(numeric.get(), found);
        if (!kLookUpInBackground) return LookUpHere(host, port, found);
        return LookUpInBackground(host, port, abortFd, timeoutMs, found);
    }

private:
    static constexpr int kMaxSliceMs = 10;

    static Outcome LookUpHere(const std::string& host, const std::string& port, std::vector<Endpoint>& found) {
        const addrinfo hints = posix::StreamHints(AI_NUMERICSERV);
        addrinfo* list = nullptr;
        if (getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return Outcome::NotFound;
        const AddrInfoList owned(list);
        return Take(list, found);
    }

    static Outcome LookUpInBackground(const std::string& host, const std::string& port, int abortFd, int timeoutMs,
                                      std::vector<Endpoint>& found) {
        gAbandoned->FreeFinished();
        const Deadline deadline(timeoutMs < 0 ? (1 << 30) : timeoutMs);
        auto lookup = std::make_unique<PendingLookup>(host, port);
        gaicb* list[1] = {&lookup->request};
        // With GAI_NOWAIT and no notification glibc links nothing of this thread's into the
        // request.
        if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) return Outcome::NotFound;
        return Await(std::move(lookup), abortFd, deadline, found);
    }

    // An abort ends a wait at once; the slice only bounds how late the end of the look-up is
    // seen: a quarter of the time it has taken so far, 1-10 ms, so that a quick look-up is
    // seen quickly and a slow one costs few wake-ups.
    static Outcome Await(std::unique_ptr<PendingLookup> lookup, int abortFd, const Deadline& deadline,
                         std::vector<Endpoint>& found) {
        const Clock::time_point start = Clock::now();
        for (;;) {
            const int state = gai_error(&lookup->request);
            if (state != EAI_INPROGRESS) return state != 0 ? Outcome::NotFound : Take(lookup->request.ar_result, found);
            if (deadline.Passed()) return GiveUp(std::move(lookup), Outcome::TimedOut);
            const auto takenMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            const int sliceMs = static_cast<int>(std::clamp<long long>(takenMs / 4, 1, kMaxSliceMs));
            pollfd abort = {abortFd, POLLIN, 0};
            const int ready = poll(&abort, 1, std::min(sliceMs, deadline.Left()));
            if (ready > 0) return GiveUp(std::move(lookup), Outcome::Aborted);
            // A wait that cannot be made would turn this loop into a spin: the look-up is
            // given up instead.
            if (ready < 0 && errno != EINTR) return GiveUp(std::move(lookup), Outcome::NotFound);
        }
    }

    static Outcome GiveUp(std::unique_ptr<PendingLookup> lookup, Outcome outcome) {
        gAbandoned->Abandon(std::move(lookup));
        return outcome;
    }
};

}  // namespace

void TNameResolver::FreeEndedLookups() {
    if (kLookUpInBackground) gAbandoned->FreeFinished();
}

std::shared_ptr<TNameResolver> TNameResolver::System() {
    static const std::shared_ptr<TNameResolver> system = std::make_shared<SystemResolver>();
    return system;
}

}  // namespace platform
