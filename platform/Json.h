// A compact JSON object writer. Members stand in descending order of a 32-bit hash of
// their names (the order the collecting service has always received), and exactly four
// characters are escaped: the quotation mark, the backslash, the solidus and U+0000.
// Everything else, control characters included, is written raw.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class JsonObject {
public:
    // Putting a name twice replaces its value.
    void PutText(std::u16string_view name, std::u16string_view value);
    void PutInteger(std::u16string_view name, std::int32_t value);

    // The compact text: no blank or line break anywhere.
    std::u16string AsJson() const;

    // hash := hash * 129 + unit + 0x9E370001 (mod 2^32) over the name's UTF-16 units.
    static std::uint32_t NameHash(std::u16string_view name);

private:
    struct Member {
        std::u16string name;
        std::u16string value;  // already written JSON: a quoted string or a number
    };
    void Put(std::u16string_view name, std::u16string value);
    std::vector<Member> members_;
};

// Appends `text` to `out` with the four escapes applied.
void AppendJsonEscaped(std::u16string& out, std::u16string_view text);

}  // namespace platform
