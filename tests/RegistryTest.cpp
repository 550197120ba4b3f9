// The registry's file store: where values land, how names are matched and converted, the
// names that are refused before anything is written, and writers that race each other.
#include "platform/Registry.h"

#include <stdlib.h>

#include <barrier>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/SpawnedProcess.h"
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
    // The store's lock file, private too.
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, Mode(root_ / "config/Fernwick/registry/.lock"));
    // Nothing else, in particular no temporary file.
    EXPECT_EQ(8u, Tree(root_.Path()).size());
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
        // A name that begins with "@" gets one more, so none meets the default value.
        {"Software", "@", "Software/@@"},
        {"Software", "@@x", "Software/@@@x"},
        {"@Key\\@", "v", "@@Key/@@/v"},
        {"a@b", "c@", "a@b/c@"},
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

// The default value and the values whose names begin with "@" are files of their own:
// writing one never touches another.
TEST_F(RegistryTest, ValueNamedAtBesideTheDefaultValue) {
    const struct {
        const char* name;
        const char* file;
    } values[] = {{"", "@"}, {"@", "@@"}, {"@@", "@@@"}, {"@A", "@@A"}};
    for (const auto& v : values) SetRegistryString(RegistryRoot::CurrentUser, "K", v.name, std::string("1 ") + v.file);
    // Again in reverse, the last one spelled in other letters: it is still the same value.
    SetRegistryString(RegistryRoot::CurrentUser, "K", "@a", "2 @@A");
    SetRegistryString(RegistryRoot::CurrentUser, "K", "@@", "2 @@@");
    SetRegistryString(RegistryRoot::CurrentUser, "K", "", "2 @");

    EXPECT_EQ((std::set<std::string>{"@", "@@", "@@@", "@@A"}), Tree(Store() / "K"));
    const struct {
        const char* file;
        const char* text;
    } expected[] = {{"@", "2 @"}, {"@@", "1 @@"}, {"@@@", "2 @@@"}, {"@@A", "2 @@A"}};
    for (const auto& e : expected)
        EXPECT_EQ(std::string(e.text) + '\0', fwtest::ReadFile(Store() / "K" / e.file)) << e.file;
}

// A name whose entry would be longer than a file name may be (255 bytes in UTF-8, an added
// "@" included) is refused before anything is written; one byte less is stored.
TEST_F(RegistryTest, NamesLongerThanAFileNameAreRefusedWhole) {
    // ASCII reads the same in GBK; 汉 is two bytes there and three in UTF-8.
    fwtest::ScopedCodePage gbk("GBK");
    const auto repeat = [](std::string_view unit, std::size_t count) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i) text += unit;
        return text;
    };
    const auto han = [&](std::size_t count) { return repeat("\xBA\xBA", count); };
    const std::string han85 = repeat("汉", 85);  // 255 bytes
    const std::string n255(255, 'n'), n256(256, 'n');
    const std::string at254 = "@" + std::string(254, 'a');  // 255 bytes, stored as 256
    const std::string at253 = "@" + std::string(253, 'a');

    const struct {
        std::string keyPath, valueName;
    } refused[] = {
        {n256, "v"},           {"K\\" + n256, "v"}, {n256 + "\\K", "v"}, {"K", n256},
        {at254, "v"},          {"K", at254},          {han(86), "v"},        {"K", han(86)},
    };
    for (const auto& c : refused) {
        const std::string what = std::to_string(c.keyPath.size()) + " / " + std::to_string(c.valueName.size());
        try {
            SetRegistryString(RegistryRoot::CurrentUser, c.keyPath, c.valueName, "id");
            ADD_FAILURE() << "accepted " << what;
        } catch (const std::system_error& e) {
            EXPECT_EQ(std::errc::filename_too_long, e.code()) << what;
        }
        EXPECT_TRUE(Tree(root_.Path()).empty()) << what;
    }

    const struct {
        std::string keyPath, valueName, file;
    } stored[] = {
        {n255, "v", n255 + "/v"},
        {"K", n255, "K/" + n255},
        {at253, at253, "@" + at253 + "/@" + at253},
        {han(85), han(85), han85 + "/" + han85},
    };
    for (const auto& c : stored) {
        SetRegistryString(RegistryRoot::CurrentUser, c.keyPath, c.valueName, "id");
        EXPECT_EQ(std::string("id\0", 3), fwtest::ReadFile(Store() / c.file)) << c.file.size();
    }
}

// ----- Writers that race each other ---------------------------------------------------------

std::string LowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// One key and value, spelled differently by each writer, and the store's entries, in lower
// case, that must stand in the end whoever wins.
struct RaceCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> spellings;  // key path, value name
    std::set<std::string> entries;
};

const RaceCase kRaceCases[] = {
    {"key and value",
     {{"Soft\\Race", "Id"}, {"SOFT\\RACE", "ID"}, {"soft\\race", "id"}, {"sOfT\\rAcE", "iD"}},
     {"soft", "soft/race", "soft/race/id"}},
    {"value beginning with @",
     {{"K", "@Name"}, {"k", "@NAME"}, {"K", "@name"}, {"k", "@nAmE"}},
     {"k", "k/@@name"}},
    {"default value of a deep key",
     {{"Deep\\Er\\Key", ""}, {"DEEP\\ER\\KEY", ""}, {"deep\\er\\key", ""}, {"dEEP\\eR\\kEY", ""}},
     {"deep", "deep/er", "deep/er/key", "deep/er/key/@"}},
};

constexpr int kRaceRounds = 30;

std::string WriterText(std::size_t writer) { return "writer " + std::to_string(writer); }

// What one race left in the store under `config`: each entry once, and the value as one of
// the writers wrote it.
void ExpectOneOfEach(const fs::path& config, const RaceCase& c, const std::string& where) {
    const fs::path store = config / "Fernwick/registry/HKEY_CURRENT_USER";
    const std::set<std::string> tree = Tree(store);
    std::set<std::string> folded;
    for (const std::string& entry : tree) folded.insert(LowerAscii(entry));
    EXPECT_EQ(tree.size(), c.entries.size()) << where;
    EXPECT_EQ(folded, c.entries) << where;
    std::set<std::string> texts;
    for (std::size_t i = 0; i < c.spellings.size(); ++i) texts.insert(WriterText(i) + '\0');
    for (const std::string& entry : tree) {
        if (fs::is_regular_file(store / entry)) {
            EXPECT_EQ(1u, texts.count(fwtest::ReadFile(store / entry))) << where << ": " << entry;
        }
    }
}

// The threads of one process, each with its own spelling, all starting each round at once.
TEST_F(RegistryTest, ThreadsSpellingOneKeyDifferentlyMakeItOnce) {
    for (const RaceCase& c : kRaceCases) {
        SCOPED_TRACE(c.what);
        const fs::path base = root_ / (std::string("threads ") + c.what);
        int round = 0;
        // Every writer has finished the round before: the next round's store is named now.
        std::barrier sync(static_cast<std::ptrdiff_t>(c.spellings.size()), [&]() noexcept {
            setenv("XDG_CONFIG_HOME", (base / std::to_string(round++)).c_str(), 1);
        });
        std::vector<std::string> failures(c.spellings.size());
        std::vector<std::thread> writers;
        for (std::size_t i = 0; i < c.spellings.size(); ++i)
            writers.emplace_back([&, i] {
                for (int r = 0; r < kRaceRounds; ++r) {
                    sync.arrive_and_wait();
                    try {
                        SetRegistryString(RegistryRoot::CurrentUser, c.spellings[i].first, c.spellings[i].second,
                                          WriterText(i));
                    } catch (const std::exception& e) {
                        failures[i] += std::string(e.what()) + "; ";
                    }
                }
            });
        for (std::thread& writer : writers) writer.join();
        for (const std::string& failure : failures) EXPECT_EQ("", failure);
        for (int r = 0; r < kRaceRounds; ++r)
            ExpectOneOfEach(base / std::to_string(r), c, "round " + std::to_string(r));
    }
}

// Processes, each with its own spelling, told to write at the same moment in each round.
TEST_F(RegistryTest, ProcessesSpellingOneKeyDifferentlyMakeItOnce) {
    for (const RaceCase& c : kRaceCases) {
        SCOPED_TRACE(c.what);
        const fs::path base = root_ / (std::string("processes ") + c.what);
        // Writer processes (tests/RegistryWriterHelper.cpp), one per spelling.
        std::vector<std::unique_ptr<fwtest::SpawnedProcess>> writers;
        for (std::size_t i = 0; i < c.spellings.size(); ++i)
            writers.push_back(std::make_unique<fwtest::SpawnedProcess>(
                "fw_registry_writer",
                std::vector<std::string>{c.spellings[i].first, c.spellings[i].second, WriterText(i)}));
        for (int r = 0; r < kRaceRounds; ++r) {
            const std::string config = (base / std::to_string(r)).string();
            for (auto& writer : writers) ASSERT_TRUE(writer->Send(config));
            for (auto& writer : writers) ASSERT_EQ("ok", writer->ReadLine()) << "round " << r;
        }
        for (auto& writer : writers) {
            writer->CloseInput();
            EXPECT_EQ("exit 0", writer->Ended());
        }
        for (int r = 0; r < kRaceRounds; ++r)
            ExpectOneOfEach(base / std::to_string(r), c, "round " + std::to_string(r));
    }
}

}  // namespace
