// Texts and records. Checked on every input, in each supported code page:
//  - the code page agrees with ASCII both ways (a Windows ANSI code page always does);
//  - UTF-16 into the code page and back gives the text again wherever the code page could
//    hold it (nothing was replaced by "?");
//  - UTF-8 round trips: valid UTF-16 through UTF-8 and back, valid UTF-8 through UTF-16 and back;
//  - the JSON writer's output parses back (exactly four escapes) to the same members, in
//    descending order of the name hash;
//  - an upload address built from a record deciphers (EVP) to the record's JSON text, whose
//    eight members are the record's texts.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "Fernwick/FWSettings.h"
#include "Fernwick/FWUserTrace.h"
#include "fuzz/FuzzSupport.h"
#include "platform/CodePage.h"
#include "platform/Json.h"

namespace {

const std::vector<std::shared_ptr<const platform::CodePage>>& CodePages() {
    static const auto pages = [] {
        std::vector<std::shared_ptr<const platform::CodePage>> list;
        for (const char* name : {"UTF-8", "GBK", "CP1252", "CP932", "SJIS", "SHIFT_JIS", "IBM037", "UTF-16", "UCS-4"})
            list.push_back(std::make_shared<const platform::CodePage>(name));
        return list;
    }();
    return pages;
}

std::string ShownWide(std::u16string_view text) {
    std::string out;
    for (const char16_t c : text) {
        char unit[8];
        snprintf(unit, sizeof unit, c >= 0x20 && c < 0x7f ? "%c" : "\\u%04X", static_cast<unsigned>(c));
        out += unit;
        if (out.size() > 300) break;
    }
    return out;
}

std::u16string WideFrom(fuzz::Input& input, std::size_t units) {
    std::u16string text;
    for (std::size_t i = 0; i < units && !input.Empty(); ++i) {
        const std::uint8_t low = input.Byte();
        const std::uint8_t high = input.Byte();
        // Mostly ASCII and CJK, so the code pages meet characters they hold.
        switch (high >> 6) {
            case 0: text += static_cast<char16_t>(low & 0x7F); break;
            case 1: text += static_cast<char16_t>(0x4E00 + ((high & 0x3F) << 8 | low) % 0x5000); break;
            default: text += static_cast<char16_t>(high << 8 | low); break;
        }
    }
    return text;
}

bool ValidUtf16(std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] >= 0xD800 && text[i] <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (text[i] >= 0xDC00 && text[i] <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

void CheckCodePage(const platform::CodePage& cp, const std::u16string& wide, const std::string& bytes) {
    // ASCII, both ways.
    std::string ascii;
    std::u16string asciiWide;
    for (const char c : bytes) {
        ascii += static_cast<char>(c & 0x7F);
        asciiWide += static_cast<char16_t>(c & 0x7F);
    }
    FUZZ_CHECK(cp.ToWide(ascii) == asciiWide, cp.Charset() + " reads ASCII " + fuzz::Shown(ascii) + " as " +
                                                  ShownWide(cp.ToWide(ascii)));
    FUZZ_CHECK(cp.FromWide(asciiWide) == ascii, cp.Charset() + " writes ASCII " + fuzz::Shown(ascii) + " as " +
                                                    fuzz::Shown(cp.FromWide(asciiWide)));
    // Into the code page and back, where nothing had to be replaced.
    const std::string narrow = cp.FromWide(wide);
    const auto questionMarks = [](const auto& text) { return std::count(text.begin(), text.end(), '?'); };
    if (ValidUtf16(wide) && questionMarks(narrow) == questionMarks(wide))
        FUZZ_CHECK(cp.ToWide(narrow) == wide, cp.Charset() + " round trip of " + ShownWide(wide) + " gave " +
                                                  ShownWide(cp.ToWide(narrow)));
}

void CheckUtf8(const std::u16string& wide, const std::string& bytes) {
    if (ValidUtf16(wide))
        FUZZ_CHECK(platform::Utf8ToWide(platform::WideToUtf8(wide)) == wide, "UTF-8 round trip of " + ShownWide(wide));
    if (fuzz::ValidUtf8(bytes))
        FUZZ_CHECK(platform::WideToUtf8(platform::Utf8ToWide(bytes)) == bytes,
                   "UTF-16 round trip of UTF-8 " + fuzz::Shown(bytes));
}

using Members = std::vector<std::pair<std::u16string, std::u16string>>;

// Reads the writer's text back: an object of string or integer members, with only the four
// escapes. Each member's value is "s" and a string's text, or "i" and an integer's digits.
class JsonReader {
public:
    explicit JsonReader(std::u16string_view json) : json_(json) {}

    // The members; nullopt when the text is no such object.
    std::optional<Members> Object() {
        Members members;
        if (json_.empty() || json_[at_++] != u'{') return std::nullopt;
        if (At(u'}')) return Closed(members);
        for (;;) {
            if (!Member(members) || at_ >= json_.size()) return std::nullopt;
            if (json_[at_] == u'}') return Closed(members);
            if (json_[at_++] != u',') return std::nullopt;
        }
    }

private:
    bool At(char16_t c) const { return at_ < json_.size() && json_[at_] == c; }

    // The members, when the "}" under the cursor ends the text.
    std::optional<Members> Closed(const Members& members) const {
        return at_ + 1 == json_.size() ? std::optional(members) : std::nullopt;
    }

    bool Member(Members& members) {
        std::u16string name, value;
        if (!String(name) || at_ >= json_.size() || json_[at_++] != u':' || !Value(value)) return false;
        members.emplace_back(name, value);
        return true;
    }

    bool Value(std::u16string& value) {
        if (At(u'"')) {
            if (!String(value)) return false;
            value = u"s" + value;
            return true;
        }
        value = u"i";
        while (at_ < json_.size() && (json_[at_] == u'-' || (json_[at_] >= u'0' && json_[at_] <= u'9')))
            value += json_[at_++];
        return true;
    }

    // A string from its opening quote; the cursor ends past its closing one.
    bool String(std::u16string& out) {
        if (!At(u'"')) return false;
        for (++at_; at_ < json_.size(); ++at_) {
            const char16_t c = json_[at_];
            if (c == u'"') {
                ++at_;
                return true;
            }
            if (c != u'\\') {
                out += c;
            } else if (!Escape(out)) {
                return false;
            }
        }
        return false;
    }

    // The escape whose backslash is under the cursor; the cursor ends on its last character.
    bool Escape(std::u16string& out) {
        if (++at_ >= json_.size()) return false;
        const char16_t c = json_[at_];
        if (c == u'"' || c == u'\\' || c == u'/') {
            out += c;
            return true;
        }
        if (json_.substr(at_, 5) != u"u0000") return false;
        out += u'\0';
        at_ += 4;
        return true;
    }

    std::u16string_view json_;
    std::size_t at_ = 0;
};

std::optional<Members> ParseJson(std::u16string_view json) { return JsonReader(json).Object(); }

void CheckJson(fuzz::Input& input) {
    platform::JsonObject object;
    std::map<std::u16string, std::u16string> expected;
    const int count = input.Byte() % 8;
    for (int i = 0; i < count; ++i) {
        const std::u16string name = WideFrom(input, input.Byte() % 6);
        if (input.Byte() % 4 == 0) {
            const auto value = static_cast<std::int32_t>(input.Byte() << 24 | input.Byte() << 16 | input.Byte());
            object.PutInteger(name, value);
            std::string digits = std::to_string(value);
            expected[name] = u"i" + std::u16string(digits.begin(), digits.end());
        } else {
            const std::u16string value = WideFrom(input, input.Byte() % 12);
            object.PutText(name, value);
            expected[name] = u"s" + value;
        }
    }
    const std::u16string json = object.AsJson();
    const auto members = ParseJson(json);
    FUZZ_CHECK(members.has_value(), "the JSON text does not parse back: " + ShownWide(json));
    FUZZ_CHECK(members->size() == expected.size(), "member count of " + ShownWide(json));
    for (std::size_t i = 0; i < members->size(); ++i) {
        const auto& [name, value] = (*members)[i];
        FUZZ_CHECK(expected.count(name) == 1 && expected[name] == value, "member " + ShownWide(name) + " of " +
                                                                             ShownWide(json));
        if (i > 0)
            FUZZ_CHECK(platform::JsonObject::NameHash((*members)[i - 1].first) >= platform::JsonObject::NameHash(name),
                       "members out of hash order in " + ShownWide(json));
    }
}

std::string Decipher(const std::string& key, const std::string& iv, const std::string& hex) {
    std::string cipher;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) cipher += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string out(cipher.size() + 8, '\0');
    int written = 0, last = 0;
    const bool ok =
        EVP_DecryptInit_ex(context.get(), EVP_des_ede3_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
        EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                          reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<int>(cipher.size())) == 1 &&
        EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(out.data()) + written, &last) == 1;
    FUZZ_CHECK(ok, "the payload does not decipher: " + hex.substr(0, 64));
    out.resize(static_cast<std::size_t>(written + last));
    return out;
}

void CheckRecord(const std::shared_ptr<const platform::CodePage>& cp, fuzz::Input& input) {
    platform::SetAnsiCodePage(cp);
    fw::TFWUserTrace record;
    std::string* fields[] = {&record.TargetProduct, &record.MacAddress, &record.Remarks, &record.PcFurtherInfo,
                             &record.FunctionName, &record.FunctionData, &record.Tags, &record.LoginName};
    static const char16_t* const kNames[] = {u"target_product", u"mac_address", u"remarks", u"pc_further_info",
                                             u"function_name", u"function_data", u"tags", u"login_name"};
    // The host's UTF-16 arguments are stored in the code page, as the upload export does.
    for (std::string* field : fields) *field = cp->FromWide(WideFrom(input, input.Byte() % 10));
    fw::TFWSettings settings;
    settings.ServiceUrl = "http://127.0.0.1:8080";
    settings.PayloadKey = input.Take(24);
    settings.PayloadIV = input.Take(8);
    if (settings.PayloadKey.size() != 24 || settings.PayloadIV.size() != 8) return;

    const std::string url = record.BuildUploadUrl(settings);
    const std::string prefix = settings.ServiceUrl + "/v1/do?data_security_level=1&do_data=";
    FUZZ_CHECK(url.compare(0, prefix.size(), prefix) == 0, "upload address " + url.substr(0, 100));
    const std::string hex = url.substr(prefix.size());
    FUZZ_CHECK(!hex.empty() && hex.size() % 16 == 0 && hex.find_first_not_of("0123456789ABCDEF") == std::string::npos,
               "payload " + hex.substr(0, 64));
    const std::string plain = Decipher(settings.PayloadKey, settings.PayloadIV, hex);
    FUZZ_CHECK(plain == cp->ToUtf8(record.AsJson()), "the payload is not the record's JSON text in UTF-8");
    const auto members = ParseJson(platform::Utf8ToWide(plain));
    FUZZ_CHECK(members.has_value() && members->size() == 8, "the payload is no 8-member object: " + fuzz::Shown(plain));
    for (std::size_t i = 0; i < 8; ++i) {
        FUZZ_CHECK((*members)[i].first == kNames[i], "member " + std::to_string(i) + " is " + ShownWide((*members)[i].first));
        FUZZ_CHECK((*members)[i].second == u"s" + cp->ToWide(*fields[i]),
                   cp->Charset() + ": member " + ShownWide(kNames[i]) + " is " + ShownWide((*members)[i].second));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const auto& pages = CodePages();
    const auto& cp = pages[input.Byte() % pages.size()];
    const std::string bytes = input.Piece();
    fuzz::Input wideInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    const std::u16string wide = WideFrom(wideInput, bytes.size());
    CheckCodePage(*cp, wide, bytes);
    CheckUtf8(wide, bytes);
    CheckJson(input);
    CheckRecord(cp, input);
    return 0;
}
