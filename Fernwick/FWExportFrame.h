// The frame around every exported function's body: nothing but a status crosses the
// library's boundary.
#pragma once

#include <cstdint>
#include <cxxabi.h>
#include <string_view>

#include "Fernwick/Fernwick.h"

namespace fw {

// Runs `body` and returns FERNWICK_OK, or FERNWICK_FAILED when it throws anything at all.
// Not noexcept: the unwinding of a cancelled thread must pass.
template <typename Body>
std::uint32_t RunExport(Body&& body) {
    try {
        body();
        return FERNWICK_OK;
    } catch (abi::__forced_unwind&) {
        // A host thread being cancelled unwinds through here: swallowing that would abort
        // the process, so it goes on.
        throw;
    } catch (...) {
        return FERNWICK_FAILED;
    }
}

// A host's text argument: a null pointer is the empty text; the text ends at its first
// zero unit.
inline std::u16string_view ExportText(const char16_t* text) noexcept {
    return text != nullptr ? std::u16string_view(text) : std::u16string_view();
}

}  // namespace fw
