/*
 * Checks the platform path helpers as text operations on "/"-separated strings: removing the last
 * part keeps the root, appending leaves exactly one separator between the parts, neither cuts long
 * paths, and existence holds for files and folders alike. Only PathExists touches the disk, inside
 * a temporary folder.
 */
#include "platform/Paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/TestSupport.h"

namespace {

TEST(PathsTest, RemoveFileSpec) {
    const struct {
        std::string path;
        std::string expected;
    } cases[] = {
        {"/opt/app/bin/tool", "/opt/app/bin"},
        {"/opt/app/bin/", "/opt/app/bin"},  // only the trailing separator goes
        {"/tool", "/"},                     // the root stays the root
        {"/", "/"},
        {"dir/tool", "dir"},
        {"tool", ""},
        {"", ""},
        {"/a b/\xBB\xFA.kvr4", "/a b"},  // bytes of any code page pass unchanged
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, platform::RemoveFileSpec(c.path)) << c.path;
}

TEST(PathsTest, TwoRemovalsFromAProgramInTheRootLeaveTheRoot) {
    // "/ZorvGetFileInfo" first gives "/", and removing from "/" gives "/" again.
    EXPECT_EQ("/", platform::RemoveFileSpec(platform::RemoveFileSpec("/ZorvGetFileInfo")));
}

TEST(PathsTest, AppendPutsOneSeparatorBetween) {
    const struct {
        std::string path;
        std::string more;
        std::string expected;
    } cases[] = {
        {"/opt/app", "Service", "/opt/app/Service"},
        {"/opt/app/", "Service", "/opt/app/Service"},
        {"/opt/app", "/Service", "/opt/app/Service"},
        {"/", "Service", "/Service"},
        {"/opt", "Service/FastMMFix.so", "/opt/Service/FastMMFix.so"},
        {"", "Service", "Service"},
    };
    // An empty base gains no leading separator: "" plus "Service" stays "Service".
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, platform::AppendPath(c.path, c.more)) << c.path << " + " << c.more;
}

TEST(PathsTest, LongPathsAreNotCut) {
    // 402 bytes, longer than the 260 of a Windows MAX_PATH buffer.
    const std::string deep = "/" + std::string(200, 'a') + "/" + std::string(200, 'b');
    EXPECT_EQ(deep + "/Service", platform::AppendPath(deep, "Service"));
    EXPECT_EQ(deep, platform::RemoveFileSpec(deep + "/tool"));
}

TEST(PathsTest, PathExists) {
    fwtest::TempDir dir;
    // The temporary stream is closed at the end of this statement, so the file exists before the
    // checks.
    std::ofstream(dir / "file") << "x";
    std::filesystem::create_directory(dir / "folder");
    EXPECT_TRUE(platform::PathExists((dir / "file").string()));
    EXPECT_TRUE(platform::PathExists((dir / "folder").string()));
    EXPECT_FALSE(platform::PathExists((dir / "missing").string()));
    // The empty path counts as missing rather than as the current folder.
    EXPECT_FALSE(platform::PathExists(""));
}

}  // namespace
