/*
 * Checks the platform file layer against real entries in a fresh fwtest::TempDir per test: what
 * IdentifyFile reports for each kind of entry, how ReplaceFile moves one file's identity onto
 * another name, how ResolvedPath handles links and "..", and the error codes of RemoveFile,
 * CheckWritable and IsOutOfSpace. Results are cross-checked through std::filesystem and
 * fwtest::ReadFile. Error results are std::error_code values: empty on success, otherwise compared
 * with std::errc.
 */
#include "platform/Files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using platform::FileKind;

TEST(FilesTest, IdentifyFileTellsWhatStandsThereWithoutFollowingALink) {
    fwtest::TempDir dir;
    // The file is made before the loop, so the "file" case needs no maker and the two link cases
    // get one existing target and one missing one.
    std::ofstream(dir / "file") << "12345";
    const struct {
        const char* name;
        std::function<void(const fs::path&)> make;
        FileKind kind;
    } cases[] = {
        {"nothing", [](const fs::path&) {}, FileKind::None},
        {"file", [](const fs::path&) {}, FileKind::Regular},
        {"link to a file", [&](const fs::path& at) { fs::create_symlink(dir / "file", at); }, FileKind::SymbolicLink},
        {"dangling link", [&](const fs::path& at) { fs::create_symlink(dir / "gone", at); }, FileKind::SymbolicLink},
        {"folder", [](const fs::path& at) { fs::create_directory(at); }, FileKind::Other},
        {"fifo", [](const fs::path& at) { ASSERT_EQ(0, ::mkfifo(at.c_str(), 0600)); }, FileKind::Other},
    };
    for (const auto& c : cases) {
        const fs::path at = dir / c.name;
        // Each case makes its entry under its own name, so no case disturbs another; "nothing"
        // makes none, which must read as FileKind::None.
        c.make(at);
        EXPECT_EQ(c.kind, platform::IdentifyFile(at.string()).kind) << c.name;
    }
    const platform::FileIdentity file = platform::IdentifyFile((dir / "file").string());
    // Five bytes were written ("12345"), and the file has just one name, so its link count is 1.
    EXPECT_EQ(5u, file.size);
    EXPECT_EQ(1u, file.linkCount);
    // The link itself, not the file it names.
    EXPECT_NE(file.inode, platform::IdentifyFile((dir / "link to a file").string()).inode);
}

TEST(FilesTest, IdentityFollowsTheFileNotThePath) {
    fwtest::TempDir dir;
    std::ofstream(dir / "old") << "old";
    std::ofstream(dir / "new") << "new one";
    const platform::FileIdentity before = platform::IdentifyFile((dir / "new").string());
    // A hard link adds a second name to the same inode, so the count goes from 1 to 2 while the
    // inode stays.
    fs::create_hard_link(dir / "new", dir / "second name");
    const platform::FileIdentity linked = platform::IdentifyFile((dir / "new").string());
    EXPECT_EQ(2u, linked.linkCount);
    EXPECT_EQ(before.inode, linked.inode);

    // The target is replaced in one step by the file that was "new", which keeps its identity.
    EXPECT_FALSE(platform::ReplaceFile((dir / "new").string(), (dir / "old").string()));
    // After the replace, "old" holds the inode and device that "new" had, and the former "old"
    // content is gone.
    const platform::FileIdentity after = platform::IdentifyFile((dir / "old").string());
    EXPECT_EQ(before.device, after.device);
    EXPECT_EQ(before.inode, after.inode);
    EXPECT_FALSE(platform::IdentifyFile((dir / "new").string()).Exists());
    EXPECT_EQ("new one", fwtest::ReadFile(dir / "old"));

    // With the source already moved away, a second replace fails with ENOENT and leaves the target
    // as it was.
    EXPECT_EQ(std::errc::no_such_file_or_directory,
              platform::ReplaceFile((dir / "new").string(), (dir / "old").string()));
    EXPECT_EQ("new one", fwtest::ReadFile(dir / "old"));
}

TEST(FilesTest, ResolvedPathResolvesEachLinkBeforeGoingUp) {
    fwtest::TempDir dir;
    // Expected paths are built from the canonical folder, so links above the temporary folder do
    // not make them differ from ResolvedPath's output.
    const fs::path real = fs::canonical(dir.Path());
    fs::create_directories(real / "a" / "b");
    fs::create_symlink(real / "a" / "b", real / "link");
    const struct {
        fs::path path;
        std::optional<fs::path> expected;
    } cases[] = {
        {real / "a" / "b", real / "a" / "b"},
        {real / "link", real / "a" / "b"},
        // ".." after a link leaves the folder the link names, not the folder holding the link.
        {real / "link" / "..", real / "a"},
        {real / "a" / "." / "b" / "..", real / "a"},
        {real / "missing", std::nullopt},
        {real / "missing" / "..", std::nullopt},
    };
    // A missing component gives no result, even when a later ".." would lead back to a folder that
    // exists.
    for (const auto& c : cases) {
        const std::optional<std::string> resolved = platform::ResolvedPath(c.path.string());
        if (c.expected)
            EXPECT_EQ(c.expected->string(), resolved.value_or("(none)")) << c.path;
        else
            EXPECT_FALSE(resolved) << c.path;
    }
}

TEST(FilesTest, RemoveFileRemovesANameButNoFolderAndFollowsNoLink) {
    fwtest::TempDir dir;
    std::ofstream(dir / "target") << "kept";
    fs::create_symlink(dir / "target", dir / "link");
    fs::create_directory(dir / "folder");

    // Only the link is removed; its target keeps its content.
    EXPECT_FALSE(platform::RemoveFile((dir / "link").string()));
    EXPECT_FALSE(fs::is_symlink(dir / "link"));
    EXPECT_EQ("kept", fwtest::ReadFile(dir / "target"));

    // A folder gives a non-empty error and is left in place.
    EXPECT_TRUE(platform::RemoveFile((dir / "folder").string()));
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
    EXPECT_EQ(std::errc::no_such_file_or_directory, platform::RemoveFile((dir / "missing").string()));
}

TEST(FilesTest, CheckWritableAnswersWithoutMakingAFile) {
    fwtest::TempDir dir;
    std::ofstream(dir / "file") << "x";
    // An existing file gives an empty error; a missing one gives ENOENT and is not created.
    EXPECT_FALSE(platform::CheckWritable((dir / "file").string()));
    EXPECT_EQ(std::errc::no_such_file_or_directory, platform::CheckWritable((dir / "missing").string()));
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(FilesTest, IsOutOfSpaceForAFullDiskOrQuotaOnly) {
    const struct {
        std::error_code code;
        bool outOfSpace;
    } cases[] = {
        {{ENOSPC, std::generic_category()}, true},
        {{EDQUOT, std::generic_category()}, true},
        {{EACCES, std::generic_category()}, false},
        {{ENOMEM, std::generic_category()}, false},
        {{}, false},
        // Errors of this layer are in the generic category; another category's number means
        // something else.
        {{ENOSPC, std::iostream_category()}, false},
    };
    // Only ENOSPC and EDQUOT in the generic category count; an empty code and the same number in
    // another category do not.
    for (const auto& c : cases) EXPECT_EQ(c.outOfSpace, platform::IsOutOfSpace(c.code)) << c.code.message();
}

}  // namespace
