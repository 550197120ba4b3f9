#include "platform/DynLib.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <utility>

#include "tests/TestSupport.h"

// The stand-in libraries record "load" when they are loaded and "unload" when they are
// unloaded, into the file named by ZORV_STUB_RECORD.
namespace {

using platform::DynLib;

class DynLibTest : public ::testing::Test {
protected:
    std::string Record() const {
        std::error_code ec;
        return std::filesystem::exists(record_, ec) ? fwtest::ReadFile(record_) : std::string();
    }

    fwtest::TempDir dir_;
    std::filesystem::path record_ = dir_ / "record";
    fwtest::ScopedEnv recordEnv_{"ZORV_STUB_RECORD", record_.string()};
};

TEST_F(DynLibTest, LoadsByPathAndFindsExportsByExactName) {
    const DynLib lib = DynLib::Load(FW_STUB_FILEINFO);
    ASSERT_TRUE(lib.Loaded());
    EXPECT_NE(nullptr, lib.Symbol("GetKvrFileInfos"));
    EXPECT_NE(nullptr, lib.Function<void(const char*, char*, int)>("GetZqeFileVersion"));
    EXPECT_EQ(nullptr, lib.Symbol("getkvrfileinfos"));
    EXPECT_EQ(nullptr, lib.Symbol("NoSuchExport"));
    EXPECT_EQ("load\n", Record());
}

TEST_F(DynLibTest, LoadsNothingButTheNamedLibraryFile) {
    std::ofstream(dir_ / "text.so") << "not a library\n";
    std::filesystem::create_directory(dir_ / "folder.so");
    const std::string cases[] = {
        (dir_ / "missing.so").string(),
        (dir_ / "text.so").string(),
        (dir_ / "folder.so").string(),
        "",           // would be the main program
        "libc.so.6",  // a bare name would be searched for on the library path
    };
    for (const auto& path : cases) {
        const DynLib lib = DynLib::Load(path);
        EXPECT_FALSE(lib.Loaded()) << path;
        EXPECT_EQ(nullptr, lib.Symbol("malloc")) << path;
    }
}

TEST_F(DynLibTest, OwnerUnloadsWhenItGoes) {
    { const DynLib lib = DynLib::Load(FW_STUB_FILEINFO); }
    EXPECT_EQ("load\nunload\n", Record());
}

TEST_F(DynLibTest, FreeUnloadsAtOnce) {
    DynLib lib = DynLib::Load(FW_STUB_FILEINFO);
    lib.Free();
    EXPECT_FALSE(lib.Loaded());
    EXPECT_EQ(nullptr, lib.Symbol("GetKvrFileInfos"));
    EXPECT_EQ("load\nunload\n", Record());
    lib.Free();  // nothing left to free
    EXPECT_EQ("load\nunload\n", Record());
}

TEST_F(DynLibTest, MovingTransfersOwnership) {
    DynLib first = DynLib::Load(FW_STUB_FILEINFO);
    DynLib second(std::move(first));
    EXPECT_FALSE(first.Loaded());  // NOLINT(bugprone-use-after-move): the moved-from state is defined
    EXPECT_NE(nullptr, second.Symbol("GetHqlFileInfos"));
    EXPECT_EQ("load\n", Record());

    // Assigning over a loaded owner unloads what it held.
    DynLib onlyKvr = DynLib::Load(FW_STUB_FILEINFO_ONLY_KVR);
    second = std::move(onlyKvr);
    EXPECT_EQ("load\nload\nunload\n", Record());
    EXPECT_NE(nullptr, second.Symbol("GetKvrFileInfos"));
    EXPECT_EQ(nullptr, second.Symbol("GetHqlFileInfos"));
}

TEST_F(DynLibTest, KeepLoadedLeavesTheLibraryInTheProcess) {
    {
        DynLib lib = DynLib::Load(FW_STUB_FILEINFO);
        lib.KeepLoaded();
        EXPECT_FALSE(lib.Loaded());
    }
    // Still loaded: loading it again runs no initialisation, and dropping that second
    // owner does not unload it either.
    { const DynLib again = DynLib::Load(FW_STUB_FILEINFO); }
    EXPECT_EQ("load\n", Record());
}

}  // namespace
