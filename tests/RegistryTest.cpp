// The registry's file store: where values land, how names are matched and converted, and
// the names that are refused before anything is written.
#include "platform/Registry.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <system_error>

#include "tests/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using platform::RegistryRoot;
using platform::SetRegistryString;

// Every path under `root`, relative to it.
std::set<std::string> Tree(const fs::path& root) {
    std::set<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root)) paths.insert(entry.path().lexically_relative(root).string());
    return paths;
}

fs::perms Mode(const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::mask; }

void Write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

class RegistryTest : public ::testing::Test {
protected:
    // HOME points elsewhere, so a store that wrongly fell back to it would be noticed.
    fwtest::TempDir root_;
    fwtest::ScopedEnv config_{"XDG_CONFIG_HOME", (root_ / "config").string()};
    fwtest::ScopedEnv home_{"HOME", (root_ / "home").string()};
    fwtest::ScopedCodePage codePage_{"UTF-8"};

    fs::path Store() const { return root_ / "config/Fernwick/registry/HKEY_CURRENT_USER"; }
};

TEST_F(RegistryTest, StoresTextWithItsZeroInPrivateFolders) {
    const std::string id = "{1A2B3C4D-CDEF-89AB-6745-230100000000}";
    SetRegistryString(RegistryRoot::CurrentUser, "Software\\Quillon", "MachineID", id);

    const fs::path value = Store() / "Software/Quillon/MachineID";
    const std::string bytes = fwtest::ReadFile(value);
    EXPECT_EQ(39u, bytes.size());
    EXPECT_EQ(id + '\0', bytes);
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, Mode(value));
    for (const char* folder : {"config", "config/Fernwick", "config/Fernwick/registry",
                               "config/Fernwick/registry/HKEY_CURRENT_USER",
                               "config/Fernwick/registry/HKEY_CURRENT_USER/Software",
                               "config/Fernwick/registry/HKEY_CURRENT_USER/Software/Quillon"})
        EXPECT_EQ(fs::perms::owner_all, Mode(root_ / folder)) << folder;
    // Nothing else, in particular no temporary file.
    EXPECT_EQ(7u, Tree(root_.Path()).size());
}

TEST_F(RegistryTest, KeyPathAndValueNameMapToFolderAndFile) {
    const struct {
        const char* keyPath;
        const char* valueName;
        const char* file;  // under the store
    } cases[] = {
        {"Software\\Quillon", "ID", "Software/Quillon/ID"},
        {"", "ID", "ID"},                            // empty key path: the root key
        {"Software", "", "Software/@"},              // empty value name: the default value
        {"", "", "@"},
        {"A\\B\\C\\D", "deep", "A/B/C/D/deep"},
        {"With space", "a\\b", "With space/a\\b"},  // a value name is never split
        {"Software", ".hidden..", "Software/.hidden.."},
    };
    for (const auto& c : cases) {
        const std::string text = std::string("value of ") + c.file;
        SetRegistryString(RegistryRoot::CurrentUser, c.keyPath, c.valueName, text);
        EXPECT_EQ(text + '\0', fwtest::ReadFile(Store() / c.file)) << c.file;
    }
}

TEST_F(RegistryTest, SecondWriteReplacesTheValue) {
    SetRegistryString(RegistryRoot::CurrentUser, "K", "V", "a first, longer value");
    SetRegistryString(RegistryRoot::CurrentUser, "K", "V", "2");
    EXPECT_EQ(std::string("2\0", 2), fwtest::ReadFile(Store() / "K/V"));
    EXPECT_EQ(std::set<std::string>{"V"}, Tree(Store() / "K"));
}

TEST_F(RegistryTest, ExistingNamesAreMatchedIgnoringAsciiCase) {
    fs::create_directories(Store() / "SOFTWARE/quillon");
    fs::create_directories(Store() / "\xC3\x89t\xC3\xA9");  // "Été": only ASCII letters fold
    Write(Store() / "SOFTWARE/quillon/Id", "old");

    SetRegistryString(RegistryRoot::CurrentUser, "software\\QUILLON", "ID", "new");
    SetRegistryString(RegistryRoot::CurrentUser, "\xC3\xA9T\xC3\xA9", "x", "y");

    EXPECT_EQ(std::string("new\0", 4), fwtest::ReadFile(Store() / "SOFTWARE/quillon/Id"));
    EXPECT_EQ((std::set<std::string>{"SOFTWARE", "SOFTWARE/quillon", "SOFTWARE/quillon/Id", "\xC3\x89t\xC3\xA9",
                                     "\xC3\xA9T\xC3\xA9", "\xC3\xA9T\xC3\xA9/x"}),
              Tree(Store()));
}

TEST_F(RegistryTest, ExactNameWinsOverOthersDifferingInCase) {
    fs::create_directories(Store() / "KEY");
    fs::create_directories(Store() / "Key");
    SetRegistryString(RegistryRoot::CurrentUser, "Key", "v", "x");
    EXPECT_TRUE(fs::exists(Store() / "Key/v"));
    EXPECT_FALSE(fs::exists(Store() / "KEY/v"));
}

// Names arrive in the code page and are converted before they are split: GBK's 乗 is
// 0x81 0x5C, whose second byte is "\", and must stay one name.
TEST_F(RegistryTest, CodePageNamesBecomeUtf8BeforeSplitting) {
    fwtest::ScopedCodePage gbk("GBK");
    SetRegistryString(RegistryRoot::CurrentUser, "\xC8\xED\xBC\xFE\\\x81\x5C", "\xB1\xEA\xCA\xB6", "id");
    EXPECT_EQ(std::string("id\0", 3), fwtest::ReadFile(Store() / "软件/乗/标识"));
    EXPECT_EQ((std::set<std::string>{"软件", "软件/乗", "软件/乗/标识"}), Tree(Store()));
}

TEST_F(RegistryTest, RefusedNamesWriteNothingAnywhere) {
    const struct {
        std::string keyPath, valueName;
    } cases[] = {
        {"\\Software", "v"},        // leading "\"
        {"Software\\", "v"},        // trailing "\"
        {"Software\\\\Quillon", "v"},  // doubled "\"
        {"\\", "v"},
        {".", "v"},
        {"..", "v"},
        {"Software\\..", "v"},
        {"..\\..\\..\\..\\escaped", "v"},
        {"Software\\.\\x", "v"},
        {"Soft/ware", "v"},
        {"/tmp", "v"},
        {std::string("Soft\0ware", 9), "v"},
        {"Software", "."},
        {"Software", ".."},
        {"Software", "a/b"},
        {"Software", "../../../../escaped"},
        {"Software", std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        try {
            SetRegistryString(RegistryRoot::CurrentUser, c.keyPath, c.valueName, "id");
            ADD_FAILURE() << "accepted key path " << c.keyPath << ", value name " << c.valueName;
        } catch (const std::system_error& e) {
            EXPECT_EQ(std::errc::invalid_argument, e.code()) << c.keyPath << " / " << c.valueName;
        }
        // Not even the store's folders: the names are checked before the first is made.
        EXPECT_TRUE(Tree(root_.Path()).empty()) << c.keyPath << " / " << c.valueName;
    }
}

TEST_F(RegistryTest, ConfigFolderFallsBackToHome) {
    const struct {
        std::optional<std::string> xdg;
        const char* why;
    } cases[] = {
        {std::nullopt, "unset"},
        {"", "empty"},
        {"relative/config", "relative"},
    };
    for (const auto& c : cases) {
        fwtest::ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
        SetRegistryString(RegistryRoot::CurrentUser, "K", c.why, "v");
        EXPECT_TRUE(fs::exists(root_ / "home/.config/Fernwick/registry/HKEY_CURRENT_USER/K" / c.why)) << c.why;
    }
    EXPECT_FALSE(fs::exists(root_ / "config"));
}

TEST_F(RegistryTest, WithoutAnyConfigFolderFails) {
    fwtest::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    fwtest::ScopedEnv home("HOME", "relative-home");
    EXPECT_THROW(SetRegistryString(RegistryRoot::CurrentUser, "K", "v", "x"), std::system_error);
}

TEST_F(RegistryTest, LinkedConfigFolderIsFollowed) {
    fs::create_directories(root_ / "real");
    fs::create_directory_symlink(root_ / "real", root_ / "config");
    SetRegistryString(RegistryRoot::CurrentUser, "K", "v", "x");
    EXPECT_TRUE(fs::exists(root_ / "real/Fernwick/registry/HKEY_CURRENT_USER/K/v"));
}

// What already lies in the store can make a write fail, but never redirect it or lose
// what is there.
TEST_F(RegistryTest, ForeignEntriesInTheWayFailTheWrite) {
    fs::create_directories(Store() / "Folder/inner");
    fs::create_directories(root_ / "outside");
    Write(Store() / "File", "keep");
    fs::create_directory_symlink(root_ / "outside", Store() / "Link");

    const struct {
        const char* keyPath;
        const char* valueName;
    } cases[] = {
        {"File", "v"},          // a value where a key is wanted
        {"File\\Sub", "v"},
        {"Link", "v"},          // a link where a key is wanted: never followed
        {"LINK\\Sub", "v"},
        {"", "folder"},         // a key where a value is wanted
    };
    for (const auto& c : cases)
        EXPECT_THROW(SetRegistryString(RegistryRoot::CurrentUser, c.keyPath, c.valueName, "x"), std::system_error)
            << c.keyPath << " / " << c.valueName;

    EXPECT_EQ("keep", fwtest::ReadFile(Store() / "File"));
    EXPECT_TRUE(fs::is_empty(root_ / "outside"));
    EXPECT_EQ((std::set<std::string>{"File", "Folder", "Folder/inner", "Link"}), Tree(Store()));
}

}  // namespace
