// Settings for tests that build upload addresses: the test key and vector, and a service
// address of the test's choice.
#pragma once

#include <string>
#include <utility>

#include "Fernwick/FWSettings.h"
#include "tests/TestSupport.h"

namespace fwtest {

inline fw::TFWSettings TestSettings(std::string url = "http://127.0.0.1:8080") {
    return {std::move(url), std::string(kTestKey), std::string(kTestIV)};
}

}  // namespace fwtest
