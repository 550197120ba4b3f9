// The usage record: its JSON text and its upload address; the export WriteHardWardID.
#include "Fernwick/FWUserTrace.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <set>

#include "Fernwick/FWDES.h"
#include "Fernwick/FWMachineInfo.h"
#include "Fernwick/Fernwick.h"
#include "tests/LoadedLibrary.h"
#include "tests/TestSettings.h"
#include "tests/TestSupport.h"

namespace {

using fw::TFWSettings;
using fw::TFWUserTrace;
using fwtest::TestSettings;

TFWUserTrace Letters() {
    TFWUserTrace r;
    r.TargetProduct = "P";
    r.MacAddress = "M";
    r.Remarks = "R";
    r.PcFurtherInfo = "I";
    r.FunctionName = "F";
    r.FunctionData = "D";
    r.Tags = "T";
    r.LoginName = "L";
    return r;
}

TEST(FWUserTraceTest, NewRecordHasLevelOneAndEmptyTexts) {
    TFWUserTrace r;
    EXPECT_EQ(1, r.DataSecurityLevel);
    EXPECT_EQ(
        "{\"target_product\":\"\",\"mac_address\":\"\",\"remarks\":\"\",\"pc_further_info\":\"\","
        "\"function_name\":\"\",\"function_data\":\"\",\"tags\":\"\",\"login_name\":\"\"}",
        r.AsJson());
    EXPECT_EQ(136u, r.AsJson().size());
}

TEST(FWUserTraceTest, JsonOfSingleLetters) {
    const std::string json = Letters().AsJson();
    EXPECT_EQ(
        "{\"target_product\":\"P\",\"mac_address\":\"M\",\"remarks\":\"R\",\"pc_further_info\":\"I\","
        "\"function_name\":\"F\",\"function_data\":\"D\",\"tags\":\"T\",\"login_name\":\"L\"}",
        json);
    EXPECT_EQ(144u, json.size());
}

TEST(FWUserTraceTest, JsonEscapes) {
    const struct {
        std::string value;
        std::string written;
    } cases[] = {
        {"a\"b\\c/d", "a\\\"b\\\\c\\/d"},
        {"tab\there\nline\r", "tab\there\nline\r"},
        {std::string("nul\0x", 5), "nul\\u0000x"},
    };
    for (const auto& c : cases) {
        TFWUserTrace r;
        r.Remarks = c.value;
        EXPECT_NE(std::string::npos, r.AsJson().find("\"remarks\":\"" + c.written + "\"")) << r.AsJson();
    }
}

TEST(FWUserTraceTest, ChineseUnderGbkReachesTheCipherAsUtf8) {
    fwtest::ScopedCodePage gbk("GBK");
    TFWUserTrace r;
    r.Remarks = "\xBB\xFA\xC6\xF7";  // 机器 in GBK
    const std::string url = r.BuildUploadUrl(TestSettings());
    const std::string hex = url.substr(url.find("do_data=") + 8);
    const std::string plain = fwtest::DecryptHex(fwtest::kTestKey, fwtest::kTestIV, hex);
    EXPECT_NE(std::string::npos, plain.find("\"remarks\":\"\xE6\x9C\xBA\xE5\x99\xA8\"")) << plain;
}

TEST(FWUserTraceTest, UploadAddressShapeAndPayload) {
    fwtest::ScopedCodePage utf8("UTF-8");
    const TFWUserTrace r = Letters();
    const std::string url = r.BuildUploadUrl(TestSettings());
    const std::regex shape("http://127\\.0\\.0\\.1:8080/v1/do\\?data_security_level=1&do_data=([0-9A-F]+)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(url, m, shape)) << url;
    EXPECT_EQ(0u, m[1].length() % 16);
    EXPECT_EQ(r.AsJson(), fwtest::DecryptHex(fwtest::kTestKey, fwtest::kTestIV, m[1].str()));
    EXPECT_EQ(url, r.BuildUploadUrl(TestSettings())) << "nothing random enters the payload";
}

TEST(FWUserTraceTest, WrongKeyLengthFailsWithTheCipherError) {
    TFWSettings s = TestSettings();
    s.PayloadKey = "short";
    EXPECT_THROW(TFWUserTrace().BuildUploadUrl(s), fw::EFWException);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// WriteHardWardID, called through the built library as a host calls it.

namespace {

namespace fs = std::filesystem;

std::set<std::string> Tree(const fs::path& root) {
    std::set<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root)) paths.insert(entry.path().lexically_relative(root).string());
    return paths;
}

// Each test has its own configuration folder, and loads the library only after setting
// the locale it runs under: the library takes its code page from the environment.
class WriteHardWardIDTest : public ::testing::Test {
protected:
    fwtest::TempDir root_;
    fwtest::ScopedEnv config_{"XDG_CONFIG_HOME", (root_ / "config").string()};
    fwtest::ScopedEnv home_{"HOME", (root_ / "home").string()};
    std::optional<fwtest::ScopedEnv> locale_;
    std::optional<fwtest::LoadedLibrary> library_;

    decltype(WriteHardWardID)* Load(const char* locale = "C.UTF-8") {
        locale_.emplace("LC_ALL", locale);
        library_.emplace(fwtest::kFernwickLibrary);
        return library_->Function<decltype(WriteHardWardID)>("WriteHardWardID");
    }
    fs::path Store() const { return root_ / "config/Fernwick/registry/HKEY_CURRENT_USER"; }
    // The bytes of a REG_SZ value holding this machine's identifier.
    static std::string StoredId() { return fw::GetMachineID() + '\0'; }
};

TEST_F(WriteHardWardIDTest, StoresTheIdentifierAs39Bytes) {
    const auto write = Load();
    ASSERT_EQ(FERNWICK_OK, write(u"Software\\Quillon\\FW", u"MachineID"));
    const std::string bytes = fwtest::ReadFile(Store() / "Software/Quillon/FW/MachineID");
    EXPECT_EQ(39u, bytes.size());
    EXPECT_EQ(StoredId(), bytes);
}

// The identifier is computed anew at each call, so a changed source shows in the value.
TEST_F(WriteHardWardIDTest, SecondWriteOverwrites) {
    const auto write = Load();
    fwtest::ScopedEnv level("PROCESSOR_LEVEL", "5");
    ASSERT_EQ(FERNWICK_OK, write(u"Software", u"ID"));
    const std::string first = StoredId();
    ASSERT_EQ(first, fwtest::ReadFile(Store() / "Software/ID"));

    fwtest::ScopedEnv newLevel("PROCESSOR_LEVEL", "6");
    ASSERT_NE(first, StoredId());
    ASSERT_EQ(FERNWICK_OK, write(u"Software", u"ID"));
    EXPECT_EQ(StoredId(), fwtest::ReadFile(Store() / "Software/ID"));
    EXPECT_EQ(std::set<std::string>{"ID"}, Tree(Store() / "Software"));
}

TEST_F(WriteHardWardIDTest, EmptyAndNullNames) {
    static constexpr char16_t kCut[] = u"Cut\0ignored";
    const struct {
        const char16_t* keyPath;
        const char16_t* valueName;
        const char* file;  // under the store
    } cases[] = {
        {u"Software", u"", "Software/@"},  // the key's default value
        {u"", u"ID", "ID"},                // directly under the root key
        {u"", u"", "@"},
        {u"Null", nullptr, "Null/@"},
        {nullptr, u"NullKey", "NullKey"},
        {nullptr, nullptr, "@"},
        {kCut, kCut, "Cut/Cut"},  // a text ends at its first zero
    };
    const auto write = Load();
    for (const auto& c : cases) {
        fs::remove_all(Store());
        ASSERT_EQ(FERNWICK_OK, write(c.keyPath, c.valueName)) << c.file;
        EXPECT_EQ(StoredId(), fwtest::ReadFile(Store() / c.file)) << c.file;
    }
}

// Under GBK the names reach the store through the code page: what GBK has survives (as
// UTF-8 file names), what it lacks becomes "?".
TEST_F(WriteHardWardIDTest, NonAsciiNamesUnderGbk) {
    const auto write = Load("zh_CN.GBK");
    ASSERT_EQ(FERNWICK_OK, write(u"软件\\乗", u"机器标识😀"));
    EXPECT_EQ(StoredId(), fwtest::ReadFile(Store() / "软件/乗/机器标识?"));
    EXPECT_EQ((std::set<std::string>{"软件", "软件/乗", "软件/乗/机器标识?"}), Tree(Store()));
}

TEST_F(WriteHardWardIDTest, ExistingKeyIsReusedIgnoringCase) {
    fs::create_directories(Store() / "SOFTWARE");
    const auto write = Load();
    ASSERT_EQ(FERNWICK_OK, write(u"software\\Quillon", u"ID"));
    EXPECT_EQ(StoredId(), fwtest::ReadFile(Store() / "SOFTWARE/Quillon/ID"));
    EXPECT_EQ((std::set<std::string>{"SOFTWARE", "SOFTWARE/Quillon", "SOFTWARE/Quillon/ID"}), Tree(Store()));
}

// Which names are refused is the registry's own test (RegistryTest); here, what the export
// makes of a refusal.
TEST_F(WriteHardWardIDTest, RefusedPathsFailAndWriteNothing) {
    const auto write = Load();
    EXPECT_EQ(FERNWICK_FAILED, write(u"..\\..\\..\\..\\escaped", u"ID"));
    EXPECT_TRUE(Tree(root_.Path()).empty());
}

TEST_F(WriteHardWardIDTest, StoreThatCannotBeWrittenFails) {
    fs::create_directories(root_ / "config/Fernwick/registry");
    std::ofstream(root_ / "config/Fernwick/registry/HKEY_CURRENT_USER") << "in the way";
    const auto write = Load();
    EXPECT_EQ(FERNWICK_FAILED, write(u"Software", u"ID"));
}

}  // namespace
