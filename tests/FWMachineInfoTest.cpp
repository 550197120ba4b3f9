// The machine identifier: its text form, the processor text, and the identifier of this
// machine checked against one computed here from the system's own calls and zlib.
#include "Fernwick/FWMachineInfo.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "tests/TestSupport.h"

namespace {

constexpr const char* kProcessorVariables[] = {"PROCESSOR_ARCHITECTURE", "PROCESSOR_IDENTIFIER",
                                               "PROCESSOR_LEVEL", "PROCESSOR_REVISION"};

std::uint32_t ZlibCrc(const std::string& text) {
    return static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(text.data()),
                                            static_cast<uInt>(text.size())));
}

// Sets the four processor variables for the scope (nullopt: unset).
class ScopedProcessorEnv {
public:
    explicit ScopedProcessorEnv(const std::optional<std::string> (&values)[4]) {
        for (int i = 0; i < 4; ++i) scopes_.emplace_back(std::make_unique<fwtest::ScopedEnv>(kProcessorVariables[i], values[i]));
    }

private:
    std::vector<std::unique_ptr<fwtest::ScopedEnv>> scopes_;
};

TEST(FWMachineInfoTest, TextPacksSerialProcessorAndNameCrc) {
    const struct {
        std::uint32_t s, p, n;
        const char* text;
    } cases[] = {
        {0x1A2B3C4D, 0x89ABCDEF, 0x01234567, "{1A2B3C4D-CDEF-89AB-6745-230100000000}"},
        {0, 0, 0, "{00000000-0000-0000-0000-000000000000}"},
        {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, "{FFFFFFFF-FFFF-FFFF-FFFF-FFFF00000000}"},
        // Each source lands in its own place only: leading zeros kept, halves not swapped.
        {0x0000000A, 0x000B0000, 0x0C000000, "{0000000A-0000-000B-0000-000C00000000}"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, fw::MachineIDText(c.s, c.p, c.n)) << c.text;
}

TEST(FWMachineInfoTest, ProcessorTextJoinsFourVariablesWithCommas) {
    const struct {
        std::optional<std::string> values[4];
        const char* text;
    } cases[] = {
        {{std::nullopt, std::nullopt, std::nullopt, std::nullopt}, ",,,"},
        {{std::nullopt, std::nullopt, "6", std::nullopt}, ",,6,"},
        {{"x86", "Family 6, Model 158", "6", "9e0a"}, "x86,Family 6, Model 158,6,9e0a"},  // no quoting
        {{"", "", "", "R"}, ",,,R"},
    };
    for (const auto& c : cases) {
        ScopedProcessorEnv env(c.values);
        EXPECT_EQ(c.text, fw::GetProcessorText());
        EXPECT_EQ(ZlibCrc(c.text), fw::GetProcessorCrc()) << c.text;
    }
}

TEST(FWMachineInfoTest, SourcesAreThoseOfThisMachine) {
    struct statvfs info;
    ASSERT_EQ(0, statvfs("/", &info));
    EXPECT_EQ(static_cast<std::uint32_t>(info.f_fsid), fw::GetSystemVolumeSerial());

    char host[256] = {};
    ASSERT_EQ(0, gethostname(host, sizeof host - 1));
    EXPECT_EQ(std::string(host), fw::GetComputerNameText());
}

// The identifier equals one built here, without the library's routines, from statvfs,
// the environment, gethostname and zlib's CRC-32; with the processor variables as they
// stand and with all four set.
TEST(FWMachineInfoTest, IdentifierOfThisMachine) {
    const std::optional<std::string> pinned[4] = {"AMD64", "Intel64 Family 6 Model 158, GenuineIntel", "6", "9e0a"};
    for (bool pin : {false, true}) {
        std::optional<ScopedProcessorEnv> env;
        if (pin) env.emplace(pinned);

        struct statvfs info;
        ASSERT_EQ(0, statvfs("/", &info));
        const auto s = static_cast<std::uint32_t>(info.f_fsid & 0xFFFFFFFFu);
        std::string processor;
        for (const char* name : kProcessorVariables) {
            const char* value = std::getenv(name);
            processor += value != nullptr ? value : "";
            processor += ',';
        }
        processor.pop_back();
        const std::uint32_t p = ZlibCrc(processor);
        char host[256] = {};
        ASSERT_EQ(0, gethostname(host, sizeof host - 1));
        const std::uint32_t n = ZlibCrc(host);

        char expected[64];
        std::snprintf(expected, sizeof expected, "{%08X-%04X-%04X-%02X%02X-%02X%02X00000000}", s, p & 0xFFFFu,
                      p >> 16, n & 0xFFu, (n >> 8) & 0xFFu, (n >> 16) & 0xFFu, n >> 24);
        const std::string id = fw::GetMachineID();
        EXPECT_EQ(expected, id) << "pinned processor variables: " << pin;
        EXPECT_EQ(id, fw::GetMachineID()) << "two calls on one machine agree";

        // The shape every identifier has, whatever its sources.
        ASSERT_EQ(38u, id.size());
        EXPECT_EQ('{', id.front());
        EXPECT_EQ('}', id.back());
        for (std::size_t i = 1; i < 37; ++i) {
            if (i == 9 || i == 14 || i == 19 || i == 24)
                EXPECT_EQ('-', id[i]) << i;
            else
                EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[i])) && !std::islower(static_cast<unsigned char>(id[i])))
                    << id;
        }
        EXPECT_EQ("00000000", id.substr(29, 8));
    }
}

}  // namespace
