// Portable: no operating-system service is used here.
#include "platform/Json.h"

#include <algorithm>

namespace platform {

std::uint32_t JsonObject::NameHash(std::u16string_view name) {
    std::uint32_t hash = 0;
    for (char16_t unit : name) hash = hash * 129u + unit + 0x9E370001u;
    return hash;
}

void AppendJsonEscaped(std::u16string& out, std::u16string_view text) {
    for (char16_t c : text) {
        switch (c) {
            case u'"': out += u"\\\""; break;
            case u'\\': out += u"\\\\"; break;
            case u'/': out += u"\\/"; break;
            case u'\0': out += u"\\u0000"; break;
            default: out += c;
        }
    }
}

// Searches the members one by one, so a name is held at most once and a repeated Put overwrites
// its value in place.
void JsonObject::Put(std::u16string_view name, std::u16string value) {
    for (Member& m : members_) {
        if (m.name == name) {
            m.value = std::move(value);
            return;
        }
    }
    members_.push_back({std::u16string(name), std::move(value)});
}

void JsonObject::PutText(std::u16string_view name, std::u16string_view value) {
    std::u16string quoted;
    quoted.reserve(value.size() + 2);
    quoted += u'"';
    AppendJsonEscaped(quoted, value);
    quoted += u'"';
    Put(name, std::move(quoted));
}

// The digits and sign from std::to_string are ASCII, so widening each byte gives the same text:
// -42 becomes u"-42".
void JsonObject::PutInteger(std::u16string_view name, std::int32_t value) {
    const std::string digits = std::to_string(value);
    Put(name, std::u16string(digits.begin(), digits.end()));
}

std::u16string JsonObject::AsJson() const {
    std::vector<const Member*> order;
    order.reserve(members_.size());
    for (const Member& m : members_) order.push_back(&m);
    // Sorts pointers, so members_ keeps its insertion order. Equal hashes fall back to descending
    // name order, which makes the output independent of the order of the Puts. For example, "a"
    // hashes to 97 + 0x9E370001 = 0x9E370062.
    std::sort(order.begin(), order.end(), [](const Member* a, const Member* b) {
        const std::uint32_t ha = NameHash(a->name), hb = NameHash(b->name);
        if (ha != hb) return ha > hb;
        return a->name > b->name;
    });
    std::u16string out = u"{";
    for (const Member* m : order) {
        // `out` is just "{" until the first member is written, so a comma goes before every member
        // but the first.
        if (out.size() > 1) out += u',';
        out += u'"';
        AppendJsonEscaped(out, m->name);
        out += u"\":";
        out += m->value;
    }
    out += u'}';
    return out;
}

}  // namespace platform
