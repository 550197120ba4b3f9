// What ZorvGetFileInfo's entry point and its printers share: the kind of a project file
// by its suffix, the tool's code-page conversions and the Service folder's files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fileinfo {

// The kind decides which export of ZorvMultiVerProjInfo serves the file. Hql9 and Hql10
// are told apart here but served alike.
enum class ProjFileKind : std::int32_t {
    Other = 0,  // no printer: nothing is printed
    Kvr = 1,    // "kvr4", "lzm9", "rvt4", "swt4", "dvx9", "fyq9"
    Hql9 = 2,   // "hql9"
    Hql10 = 3,  // "hql10"
    Zqe = 4,    // "zqe3"
    Pzm = 5,    // "pzm12"
};

// Classifies `path` (ANSI code page) by the text after its last ".", or by the whole
// text when it holds none, compared case-blind for ASCII letters only. Folders are not
// skipped: "x.kvr4/plan" has the suffix "kvr4/plan". Never fails: whatever cannot be
// classified is Other.
ProjFileKind GetProjFileKind(std::string_view path);

// `text` with only the ASCII capitals A to Z made small; every other unit, non-ASCII
// letters included, is kept.
std::u16string ToLowerW(std::u16string_view text);

// ANSI code page to UTF-16. The input ends at its first zero byte; undecodable bytes are
// replaced, and a conversion the platform refuses gives the empty text.
std::u16string AnsiToWide(std::string_view ansi);

// UTF-16 to the ANSI code page. A zero unit ends the input; characters the code page
// lacks are replaced, and a conversion the platform refuses gives the empty text.
std::string WideToAnsi(std::u16string_view wide);

// The library file names inside the Service folder.
inline constexpr const char* kFastMMFixFile = "FastMMFix.so";
inline constexpr const char* kFileInfoLibraryFile = "ZorvMultiVerProjInfo.so";

// `fileName` in the Service folder: the folder "Service" in the parent of the folder
// that holds the running program, wherever the program was started from. Empty when the
// program's own path is unknown, so that nothing is ever looked for relative to the
// working folder.
std::string ServiceFilePath(const std::string& fileName);

}  // namespace fileinfo
