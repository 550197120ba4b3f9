/*
 * Checks how JsonObject writes itself out: the member order follows from the names alone, integers
 * are written in full, only four characters are escaped, and a repeated name replaces the earlier
 * value.
 */
#include "platform/Json.h"

#include <gtest/gtest.h>

namespace {

using platform::JsonObject;

TEST(JsonTest, MembersStandInDescendingHashOrder) {
    JsonObject json;
    // Put in an order unlike the written one: the order comes from the names alone.
    for (const char16_t* name : {u"login_name", u"tags", u"function_data", u"function_name",
                                 u"pc_further_info", u"remarks", u"mac_address", u"target_product"})
        json.PutText(name, u"");
    EXPECT_EQ(
        u"{\"target_product\":\"\",\"mac_address\":\"\",\"remarks\":\"\",\"pc_further_info\":\"\","
        u"\"function_name\":\"\",\"function_data\":\"\",\"tags\":\"\",\"login_name\":\"\"}",
        json.AsJson());
}

TEST(JsonTest, IntegerMemberAndPostBodyOrder) {
    JsonObject json;
    json.PutText(u"do_data", u"0123456789ABCDEF");
    json.PutInteger(u"data_security_level", 1);
    // data_security_level comes first although it was put in second.
    EXPECT_EQ(u"{\"data_security_level\":1,\"do_data\":\"0123456789ABCDEF\"}", json.AsJson());
    // Written as a subtraction because the literal 2147483648 does not fit an int, so negating it
    // would give a wider type.
    json.PutInteger(u"data_security_level", -2147483647 - 1);
    EXPECT_EQ(u"{\"data_security_level\":-2147483648,\"do_data\":\"0123456789ABCDEF\"}", json.AsJson());
}

TEST(JsonTest, EscapesExactlyFourCharacters) {
    struct {
        std::u16string value;
        std::u16string written;
    } const cases[] = {
        {u"a\"b", u"a\\\"b"},
        {u"a\\b", u"a\\\\b"},
        {u"a/b", u"a\\/b"},
        {std::u16string(u"a\0b", 3), u"a\\u0000b"},
        {u"tab\there\nline\rcr", u"tab\there\nline\rcr"},
        {u"\u673A\u5668 \u00E9 \x7F", u"\u673A\u5668 \u00E9 \x7F"},
    };
    for (const auto& c : cases) {
        JsonObject json;
        json.PutText(u"v", c.value);
        EXPECT_EQ(u"{\"v\":\"" + c.written + u"\"}", json.AsJson());
    }
}

TEST(JsonTest, EmptyObjectAndReplacement) {
    JsonObject json;
    EXPECT_EQ(u"{}", json.AsJson());
    json.PutText(u"a", u"1");
    // Same name again: one member remains, holding the later value.
    json.PutText(u"a", u"2");
    EXPECT_EQ(u"{\"a\":\"2\"}", json.AsJson());
}

}  // namespace
