// Finding the addresses of a host name for a TCP connection. Portable: no OS code here; the
// system's resolver is in posix/NameResolver.cpp.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace platform {

// The HTTP client asks one of these once per post; tests give a client one of their own,
// so that a look-up that never answers needs no change to the machine's resolver settings.
class TNameResolver {
public:
    // A numeric address (e.g. "127.0.0.1", "::1") and a decimal port.
    struct Endpoint {
        std::string address;
        std::string port;
    };
    enum class Outcome { Found, NotFound, Aborted, TimedOut };

    virtual ~TNameResolver() = default;

    // Looks up `host` for the decimal `port` and appends what it finds to `found`. Returns
    // Aborted as soon as the descriptor `abortFd` becomes readable, and TimedOut once
    // `timeoutMs` has passed (negative: no limit), also while a look-up is still under way.
    // A look-up given up that way may go on in the background; it then runs no code of
    // this library and touches only memory that stays allocated for it, so the library
    // may be unloaded right after.
    virtual Outcome Resolve(const std::string& host, const std::string& port, int abortFd, int timeoutMs,
                            std::vector<Endpoint>& found) = 0;

    // The system's resolver (the hosts file, DNS, ...); one for the whole process.
    static std::shared_ptr<TNameResolver> System();

    // Frees what the system's resolver kept of look-ups it gave up and that have ended
    // since. The unload calls it once no thread of the library runs; a look-up still under
    // way then stays allocated for good, since the system still writes into it.
    static void FreeEndedLookups();
};

}  // namespace platform
