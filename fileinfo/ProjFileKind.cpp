#include "fileinfo/ProjFileKind.h"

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
    try {
        return platform::AnsiToWide(ansi.substr(0, ansi.find('\0')));
    } catch (...) {
        return {};
    }
}

std::string WideToAnsi(std::u16string_view wide) {
    try {
        return platform::WideToAnsi(wide.substr(0, wide.find(u'\0')));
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
