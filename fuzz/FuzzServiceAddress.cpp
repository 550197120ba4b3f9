// Service addresses. The input is a service base address as a setting may hold it. Checked:
//  - the settings accept exactly the addresses of the documented form: "http://" (any case),
//    a host of letters, digits, "-", "." and "_" or an IPv6 literal in brackets, then
//    optionally ":" and a port of 1 to 5 digits from 1 to 65535, and nothing else;
//  - an accepted address gives an upload address that the real client posts, and both
//    readings agree: the client looks up the host the settings mean (without brackets) and
//    the port (80 when none is written), names the host as written in its Host line, and
//    asks for the path "/v1/do" with the record's query;
//  - a refused address gives no upload address at all, so nothing is posted.
#include <cstdint>
#include <cctype>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include "Fernwick/FWSettings.h"
#include "Fernwick/FWUserTrace.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/LoopbackServer.h"
#include "platform/HttpSend.h"

namespace {

struct Reading {
    std::string host;      // as written, brackets included
    std::string lookup;    // what a name look-up gets
    std::string portText;  // as written; empty when none
    unsigned port = 80;
};

bool HostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

std::optional<Reading> ModelRead(const std::string& url) {
    static const std::string kScheme = "http://";
    if (url.size() <= kScheme.size()) return std::nullopt;
    for (std::size_t i = 0; i < kScheme.size(); ++i)
        if (static_cast<char>(std::tolower(static_cast<unsigned char>(url[i]))) != kScheme[i]) return std::nullopt;
    Reading reading;
    std::size_t at = kScheme.size();
    if (url[at] == '[') {
        const std::size_t close = url.find(']', at);
        if (close == std::string::npos) return std::nullopt;
        reading.lookup = url.substr(at + 1, close - at - 1);
        in6_addr ignored;
        // Brackets hold an IPv6 literal and nothing else.
        if (reading.lookup.find('\0') != std::string::npos || inet_pton(AF_INET6, reading.lookup.c_str(), &ignored) != 1)
            return std::nullopt;
        reading.host = url.substr(at, close + 1 - at);
        at = close + 1;
    } else {
        const std::size_t start = at;
        while (at < url.size() && HostChar(url[at])) ++at;
        if (at == start) return std::nullopt;
        reading.host = reading.lookup = url.substr(start, at - start);
    }
    if (at == url.size()) return reading;
    if (url[at] != ':') return std::nullopt;
    reading.portText = url.substr(at + 1);
    if (reading.portText.empty() || reading.portText.size() > 5) return std::nullopt;
    reading.port = 0;
    for (const char c : reading.portText) {
        if (c < '0' || c > '9') return std::nullopt;
        reading.port = reading.port * 10 + static_cast<unsigned>(c - '0');
    }
    if (reading.port < 1 || reading.port > 65535) return std::nullopt;
    return reading;
}

// Every look-up reaches the loopback server, and is noted.
class Resolver : public platform::TNameResolver {
public:
    explicit Resolver(int port) : port_(std::to_string(port)) {}
    Outcome Resolve(const std::string& host, const std::string& port, int, int, std::vector<Endpoint>& found) override {
        asked.push_back({host, port});
        found.push_back({"127.0.0.1", port_});
        return Outcome::Found;
    }
    std::vector<Endpoint> asked;

private:
    std::string port_;
};

fuzz::LoopbackServer& Server() {
    static fuzz::LoopbackServer server;
    return server;
}

// The upload address a record builds from `base`; nullopt when it refuses the address.
std::optional<std::string> UploadUrl(const std::string& base) {
    fw::TFWSettings settings{base, std::string(24, 'k'), std::string(8, '!')};
    fw::TFWUserTrace record;
    record.LoginName = "user";
    try {
        return record.BuildUploadUrl(settings);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

// Posts `url` with the real client as the worker does (the part before the first "?", with
// the query as its body), its look-ups going to `resolver`; the request the server received.
std::string PostAsWorker(const std::string& url, const std::shared_ptr<Resolver>& resolver) {
    fuzz::LoopbackServer& server = Server();
    platform::THTTPSend client;
    client.SetResolver(resolver);
    client.SetReadTimeout(5000);
    server.TakeRequests();
    server.SetAnswer("HTTP/1.0 200 OK\r\n\r\n");
    const std::size_t query = url.find('?');
    client.RequestBody() = url.substr(query + 1);
    const bool posted = client.HTTPMethod("POST", url.substr(0, query));
    FUZZ_CHECK(posted && client.ResultCode() == 200, "the client did not post to " + fuzz::Shown(url.substr(0, query)));
    server.AwaitServed(1);
    return server.TakeRequests();
}

// The client read `base` as the settings do: it looked up the host they mean on their port,
// named the host as written and asked for the upload path.
void CheckPosted(const std::string& base, const Reading& reading, const Resolver& resolver, const std::string& request) {
    FUZZ_CHECK(resolver.asked.size() == 1 && resolver.asked[0].address == reading.lookup &&
                   resolver.asked[0].port == std::to_string(reading.port),
               "the client looked up " + (resolver.asked.empty() ? std::string("nothing") :
                   fuzz::Shown(resolver.asked[0].address) + " port " + resolver.asked[0].port) + " for " + fuzz::Shown(base));
    const std::string hostLine =
        reading.host + (reading.portText.empty() || reading.portText == "80" ? "" : ":" + reading.portText);
    FUZZ_CHECK(request.rfind("POST /v1/do HTTP/1.0\r\nHost: " + hostLine + "\r\n", 0) == 0,
               "request " + fuzz::Shown(request.substr(0, 120)) + " for " + fuzz::Shown(base));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string base(reinterpret_cast<const char*>(data), size);
    const std::optional<Reading> reading = ModelRead(base);
    const bool accepted = fw::IsValidServiceUrl(base);
    FUZZ_CHECK(accepted == reading.has_value(),
               std::string("the settings ") + (accepted ? "accept " : "refuse ") + fuzz::Shown(base));

    const std::optional<std::string> url = UploadUrl(base);
    if (!url) {
        FUZZ_CHECK(!accepted, "an accepted address gave no upload address: " + fuzz::Shown(base));
        return 0;
    }
    FUZZ_CHECK(accepted, "a refused address gave an upload address: " + fuzz::Shown(base));
    const auto resolver = std::make_shared<Resolver>(Server().Port());
    const std::string request = PostAsWorker(*url, resolver);
    CheckPosted(base, *reading, *resolver, request);
    return 0;
}
