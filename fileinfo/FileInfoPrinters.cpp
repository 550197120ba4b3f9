#include "fileinfo/FileInfoPrinters.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "fileinfo/ProjFileKind.h"
#include "platform/DynLib.h"
#include "platform/Paths.h"

namespace fileinfo {
namespace {

// The exports of ZorvMultiVerProjInfo. The file name is read from a 260-byte field; the
// results are written into fields the tool owns, of the sizes below. The size value's
// meaning is the library's: 255 goes with the 256-byte fields, 1024 with the 1024-byte
// ones, as the library has always been called.
extern "C" {
using GetKvrFileInfosFn = void(const char* fileName, char* result1, char* result2, char* result3,
                               std::int32_t size);
using GetOneResultFn = void(const char* fileName, char* result, std::int32_t size);
}

template <size_t N>
using Field = std::array<char, N>;

constexpr size_t kFileNameFieldSize = 260;
using FileNameField = Field<kFileNameFieldSize>;

// The library finds the file name's end by the zero byte behind it, so a name must leave
// at least one zero byte in the field.
bool FitsFileNameField(const std::string& fileName) { return fileName.size() < kFileNameFieldSize; }

// The argument's bytes followed by zero bytes to the field's end.
FileNameField MakeFileNameField(const std::string& fileName) {
    FileNameField field{};
    std::copy(fileName.begin(), fileName.end(), field.begin());
    return field;
}

// The text before the field's first zero byte. A library that filled the field to its
// end left no zero byte: the text then stops at the field's end.
template <size_t N>
std::string_view FieldText(const Field<N>& field) {
    const auto end = std::find(field.begin(), field.end(), '\0');
    return {field.data(), static_cast<size_t>(end - field.begin())};
}

// Bytes go out as they are: no line-end translation, no flush (the output is complete
// when the program ends).
void Write(std::string_view bytes) {
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

// The file-information library, loaded only when its file is there; an empty owner
// otherwise.
platform::DynLib LoadFileInfoLibrary() {
    const std::string path = ServiceFilePath(kFileInfoLibraryFile);
    if (!platform::PathExists(path)) return {};
    return platform::DynLib::Load(path);
}

// "*_*", the result and "*_*" passed through UTF-16 and back to the ANSI code page. For
// text valid in the code page the bytes come out unchanged.
void WriteRoundTripped(std::string_view result) {
    const std::u16string framed = u"*_*" + AnsiToWide(result) + u"*_*";
    const std::string bytes = WideToAnsi(framed);
    Write(std::string_view(bytes).substr(0, bytes.find('\0')));
}

// The Hql and Pzm printers differ only in the export.
void PrintRoundTripped(const std::string& fileName, const char* exportName) {
    if (!FitsFileNameField(fileName)) return;
    platform::DynLib library = LoadFileInfoLibrary();
    auto* getInfos = library.Function<GetOneResultFn>(exportName);
    if (getInfos == nullptr) return;
    const FileNameField name = MakeFileNameField(fileName);
    Field<1024> result{};
    getInfos(name.data(), result.data(), 1024);
    library.Free();
    WriteRoundTripped(FieldText(result));
}

}  // namespace

void PrintKvrFileInfos(const std::string& fileName) {
    if (!FitsFileNameField(fileName)) return;
    platform::DynLib library = LoadFileInfoLibrary();
    auto* getInfos = library.Function<GetKvrFileInfosFn>("GetKvrFileInfos");
    if (getInfos == nullptr) return;
    const FileNameField name = MakeFileNameField(fileName);
    Field<256> result1{}, result2{}, result3{};
    getInfos(name.data(), result1.data(), result2.data(), result3.data(), 255);
    library.Free();
    Write("*_*");
    Write(FieldText(result1));
    Write("-");
    Write(FieldText(result2));
    Write("-");
    Write(FieldText(result3));
    Write("*_*");
}

void PrintHqlFileInfos(const std::string& fileName) { PrintRoundTripped(fileName, "GetHqlFileInfos"); }

void PrintZqeFileVersion(const std::string& fileName) {
    if (!FitsFileNameField(fileName)) return;
    platform::DynLib library = LoadFileInfoLibrary();
    auto* getVersion = library.Function<GetOneResultFn>("GetZqeFileVersion");
    if (getVersion == nullptr) return;
    const FileNameField name = MakeFileNameField(fileName);
    Field<256> result{};
    getVersion(name.data(), result.data(), 255);
    // Unlike the other printers, this one writes while the library is still loaded.
    Write("*_*");
    Write(FieldText(result));
    Write("*_*");
    library.Free();
}

void PrintPzmFileInfos(const std::string& fileName) { PrintRoundTripped(fileName, "GetPzmFileInfos"); }

}  // namespace fileinfo
