// The usage record: its JSON text and its upload address.
#include "Fernwick/FWUserTrace.h"

#include <gtest/gtest.h>
#include <regex>

#include "Fernwick/FWDES.h"
#include "tests/TestSupport.h"

namespace {

using fw::TFWSettings;
using fw::TFWUserTrace;

TFWSettings TestSettings(std::string url = "http://127.0.0.1:8080") {
    return {std::move(url), std::string(fwtest::kTestKey), std::string(fwtest::kTestIV)};
}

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

TEST(FWUserTraceTest, ServiceAddressMustBeHttpHostAndPort) {
    const struct {
        const char* url;
        bool valid;
    } cases[] = {
        {"http://collector.example", true},
        {"http://127.0.0.1:8080", true},
        {"HTTP://Host-1.example:80", true},
        {"http://[::1]:9000", true},
        {"", false},
        {"http://", false},
        {"https://host", false},
        {"host:80", false},
        {"http://host/", false},
        {"http://host/path", false},
        {"http://host?x=1", false},
        {"http://host:", false},
        {"http://host:0", false},
        {"http://host:65536", false},
        {"http://host:80x", false},
        {"http://ho st", false},
        {"http://user@host", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.valid, fw::IsValidServiceUrl(c.url)) << c.url;
        if (!c.valid) {
            EXPECT_THROW(TFWUserTrace().BuildUploadUrl(TestSettings(c.url)), std::invalid_argument) << c.url;
        }
    }
}

}  // namespace
