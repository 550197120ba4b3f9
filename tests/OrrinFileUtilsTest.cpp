/*
 * Checks the orrin file helpers against what the process and its environment show on Linux: the
 * executable's folder with one trailing slash, the application data folder chosen from
 * XDG_DATA_HOME or HOME and made when missing, and the special-folder lookup. Each data case gets
 * a fresh temporary folder holding "data" and, when usable, "home", with both variables set only
 * while that case runs.
 */
#include "OrrinCommon/OrrinFileUtils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// Gives the permission bits of path, setuid, setgid and sticky included, or 0 when stat fails, so
// a missing folder never matches 0700.
unsigned Mode(const fs::path& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777u : 0u;
}

TEST(OrrinFileUtilsTest, ExePathIsTheFolderOfThisProgram) {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(self.parent_path().string() + "/", orrin::GetExePath());
}

TEST(OrrinFileUtilsTest, AppDataFolderIsNamedAndMadeWhenMissing) {
    enum class Home { Usable, Missing, Unset };
    const struct {
        const char* name;
        const char* xdg;  // relative to the temporary folder when it starts with "@", else as is
        Home home;
        const char* expected;  // relative to the temporary folder; nullptr for the empty text
        const char* made;      // a folder that must now exist, 0700
    } cases[] = {
        {"existing data home", "@data", Home::Usable, "data/", nullptr},
        {"missing data home is made", "@made/deep", Home::Usable, "made/deep/", "made"},
        {"trailing slash kept single", "@data/", Home::Usable, "data/", nullptr},
        {"no data home: home's share", nullptr, Home::Usable, "home/.local/share/", "home/.local"},
        {"relative data home ignored", "rel/data", Home::Usable, "home/.local/share/", "home/.local/share"},
        {"no home, nothing made", "@nowhere", Home::Missing, nullptr, nullptr},
        {"nothing can be named", nullptr, Home::Unset, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fwtest::TempDir dir;
        fs::create_directory(dir / "data");
        if (c.home == Home::Usable) fs::create_directory(dir / "home");
        std::optional<std::string> xdg;
        // With a temporary folder "/tmp/x", "@made/deep" becomes "/tmp/x/made/deep"; "rel/data"
        // stays relative, which is what the case about an ignored relative data home relies on.
        if (c.xdg != nullptr) xdg = c.xdg[0] == '@' ? dir.Path().string() + "/" + (c.xdg + 1) : c.xdg;
        fwtest::ScopedEnv xdgEnv("XDG_DATA_HOME", xdg);
        fwtest::ScopedEnv homeEnv("HOME", c.home == Home::Unset ? std::nullopt
                                                                : std::optional<std::string>((dir / "home").string()));
        const std::string folder = orrin::GetAppDataPath();
        EXPECT_EQ(c.expected == nullptr ? "" : (dir.Path().string() + "/" + c.expected), folder);
        if (c.made != nullptr) {
            // The topmost folder the call had to make, and the folder it returned, must both be
            // private to the owner.
            EXPECT_EQ(0700u, Mode(dir / c.made));
            EXPECT_EQ(0700u, Mode(folder));
        }
        if (c.expected == nullptr) {
            // When nothing can be named, the call must not have made the folder XDG_DATA_HOME
            // pointed at.
            EXPECT_FALSE(fs::exists(dir / "nowhere"));
        }
    }
}

TEST(OrrinFileUtilsTest, OnlyTheAppDataNumberNamesAFolder) {
    fwtest::ScopedHome home;
    EXPECT_EQ(home.DataHome().string() + "/", orrin::GetSpecialFolderPath(orrin::CSIDL_APPDATA));
    // Number 26 must give the very text GetAppDataPath gives.
    EXPECT_EQ(orrin::GetSpecialFolderPath(26), orrin::GetAppDataPath());
    for (const std::int32_t other : {0, 5, 28, 35, -1}) EXPECT_EQ("", orrin::GetSpecialFolderPath(other)) << other;
}

}  // namespace
