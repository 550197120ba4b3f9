// The settings' rule for the service address, and the upload address that a refused one
// never gets.
#include "Fernwick/FWSettings.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "Fernwick/FWUserTrace.h"
#include "tests/TestSettings.h"

namespace {

using fw::TFWUserTrace;
using fwtest::TestSettings;

// Each case pairs an address with whether the settings accept it: the accepted ones are http with
// a host name, an IPv4 address or a bracketed IPv6 literal, and an optional port from 1 to 65535.
TEST(FWSettingsTest, ServiceAddressMustBeHttpHostAndPort) {
    const struct {
        const char* url;
        // The expected answer of IsValidServiceUrl for url.
        bool valid;
    } cases[] = {
        {"http://collector.example", true},
        {"http://127.0.0.1:8080", true},
        {"HTTP://Host-1.example:80", true},
        {"http://[::1]:9000", true},
        {"http://[::1]", true},
        {"http://[FE80::A:1]:80", true},
        {"http://[::ffff:127.0.0.1]:8080", true},
        {"http://[1:2:3:4:5:6:7:8]", true},
        // Brackets hold an IPv6 literal and nothing else.
        {"http://[127.0.0.1]:8080", false},
        {"http://[localhost]:8080", false},
        {"http://[collector.example]", false},
        {"http://[]:8080", false},
        {"http://[:]:8080", false},
        {"http://[1:2:3:4:5:6:7:8:9]", false},
        {"http://[::1::2]", false},
        {"http://[::g]", false},
        {"http://[::1", false},
        {"http://[::1]x", false},
        {"http://[::1]:", false},
        {"http://[fe80::1%eth0]", false},
        {"http://::1", false},
        {"", false},
        {"http://", false},
        {"https://host", false},
        {"host:80", false},
        {"http://host/", false},
        {"http://host/path", false},
        {"http://host?x=1", false},
        {"http://host:", false},
        {"http://host:0", false},
        {"http://host:65536", false},
        {"http://host:80x", false},
        {"http://ho st", false},
        {"http://user@host", false},
    };
    // Every case is checked by the validator.
    for (const auto& c : cases) {
        EXPECT_EQ(c.valid, fw::IsValidServiceUrl(c.url)) << c.url;
        // Only refused addresses go on to the upload builder, so an accepted one never needs a
        // reachable service here.
        if (!c.valid) {
            // A refused address must make BuildUploadUrl throw std::invalid_argument, so no upload
            // address is ever formed from it; a fresh record with default texts is used.
            EXPECT_THROW(TFWUserTrace().BuildUploadUrl(TestSettings(c.url)), std::invalid_argument) << c.url;
        }
    }
}

}  // namespace
