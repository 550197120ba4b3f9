// getaddrinfo's address lists with an owner, for the POSIX side's name look-ups and
// connections. Internal.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <memory>
#include <string>

namespace platform::posix {

struct AddrInfoDeleter {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// What a TCP connection asks of getaddrinfo: any address family, with `flags`.
inline addrinfo StreamHints(int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    return hints;
}

// The addresses of a numeric host ("127.0.0.1", "::1") and a decimal port, without any
// look-up; null when `host` is no numeric address.
inline AddrInfoList NumericAddresses(const std::string& host, const std::string& port) {
    const addrinfo hints = StreamHints(AI_NUMERICHOST | AI_NUMERICSERV);
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return nullptr;
    return AddrInfoList(list);
}

}  // namespace platform::posix
