// The frame around every export: any failure becomes the failure status, and host texts
// are read the way the exports promise.
#include "Fernwick/FWExportFrame.h"

#include <functional>
#include <gtest/gtest.h>
#include <new>
#include <stdexcept>
#include <system_error>

namespace {

TEST(FWExportFrameTest, StatusOfTheBody) {
    const struct {
        const char* what;
        std::function<void()> body;
        std::uint32_t status;
    } cases[] = {
        {"returns", [] {}, 0},
        {"std::exception", [] { throw std::runtime_error("x"); }, 0x8000FFFFu},
        {"system error", [] { throw std::system_error(EACCES, std::generic_category()); }, 0x8000FFFFu},
        {"bad_alloc", [] { throw std::bad_alloc(); }, 0x8000FFFFu},
        {"not an exception class", [] { throw 42; }, 0x8000FFFFu},
    };
    for (const auto& c : cases) EXPECT_EQ(c.status, fw::RunExport(c.body)) << c.what;
}

TEST(FWExportFrameTest, HostText) {
    static constexpr char16_t kCut[] = u"Key\0ignored";
    EXPECT_EQ(u"", fw::ExportText(nullptr));
    EXPECT_EQ(u"", fw::ExportText(u""));
    EXPECT_EQ(u"Key", fw::ExportText(kCut));  // ends at the first zero unit
    EXPECT_EQ(u"软件\\x", fw::ExportText(u"软件\\x"));
}

}  // namespace
