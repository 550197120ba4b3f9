#include "fileinfo/ProjFileKind.h"

#include <algorithm>

#include "platform/CodePage.h"
#include "platform/Paths.h"

namespace fileinfo {
namespace {

// Searched in this order; all words differ, so the order only mirrors the table's.
constexpr struct {
    std::u16string_view suffix;
    ProjFileKind kind;
} kSuffixes[] = {
    {u"hql9", ProjFileKind::Hql9},  {u"hql10", ProjFileKind::Hql10}, {u"kvr4", ProjFileKind::Kvr},
    {u"lzm9", ProjFileKind::Kvr},   {u"rvt4", ProjFileKind::Kvr},    {u"swt4", ProjFileKind::Kvr},
    {u"dvx9", ProjFileKind::Kvr},   {u"fyq9", ProjFileKind::Kvr},    {u"pzm12", ProjFileKind::Pzm},
    {u"zqe3", ProjFileKind::Zqe},
};

// Every ANSI code page agrees with ASCII on the bytes below 0x80 (single-byte and
// double-byte sets alike: a double-byte character starts with a byte of 0x80 or more), so
// an ASCII text converts unit for unit. This spares the common run the converters'
// start-up cost, which is most of the tool's own work.
bool IsAscii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

bool IsAscii(std::u16string_view text) {
    for (const char16_t unit : text) {
        if (unit >= 0x80) return false;
    }
    return true;
}

}  // namespace

ProjFileKind GetProjFileKind(std::string_view path) {
    const std::u16string lowered = ToLowerW(AnsiToWide(path));
    const size_t dot = lowered.rfind(u'.');
    const std::u16string_view suffix =
        dot == std::u16string::npos ? std::u16string_view(lowered) : std::u16string_view(lowered).substr(dot + 1);
    for (const auto& entry : kSuffixes) {
        if (suffix == entry.suffix) return entry.kind;
    }
    return ProjFileKind::Other;
}

std::u16string ToLowerW(std::u16string_view text) {
    std::u16string lowered(text);
    for (char16_t& unit : lowered) {
        if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit + 0x20);
    }
    return lowered;
}

std::u16string AnsiToWide(std::string_view ansi) {
    ansi = ansi.substr(0, ansi.find('\0'));
    if (IsAscii(ansi)) return std::u16string(ansi.begin(), ansi.end());
    try {
        return platform::AnsiToWide(ansi);
    } catch (...) {
        return {};
    }
}

std::string WideToAnsi(std::u16string_view wide) {
    wide = wide.substr(0, wide.find(u'\0'));
    if (IsAscii(wide)) {
        std::string ansi(wide.size(), '\0');
        std::transform(wide.begin(), wide.end(), ansi.begin(), [](char16_t unit) { return static_cast<char>(unit); });
        return ansi;
    }
    try {
        return platform::WideToAnsi(wide);
    } catch (...) {
        return {};
    }
}

std::string ServiceFilePath(const std::string& fileName) {
    const std::string program = platform::ExecutablePath();
    if (program.empty()) return {};
    // First the program's file name goes, then its folder.
    const std::string parent = platform::RemoveFileSpec(platform::RemoveFileSpec(program));
    return platform::AppendPath(platform::AppendPath(parent, "Service"), fileName);
}

}  // namespace fileinfo
