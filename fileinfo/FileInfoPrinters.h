// The printers: each asks ZorvMultiVerProjInfo (in the Service folder) about one kind of
// project file and writes the answer to standard output, framed by "*_*". They write
// nothing else, never a line end and never anything to standard error; a missing or
// unloadable library, a missing export or a file name too long for the library's field
// makes them print nothing at all.
#pragma once

#include <string>

namespace fileinfo {

// `fileName` is the command-line argument as it arrived, in the ANSI code page; it
// reaches the library byte for byte.

// "*_*", the three results joined by "-", "*_*": bytes as the library returned them.
void PrintKvrFileInfos(const std::string& fileName);
// "*_*", the result, "*_*": through the code-page round trip (ANSI to UTF-16 and back).
void PrintHqlFileInfos(const std::string& fileName);
// "*_*", the result, "*_*": bytes as returned, written while the library is loaded.
void PrintZqeFileVersion(const std::string& fileName);
// As PrintHqlFileInfos, from the export for the other kind.
void PrintPzmFileInfos(const std::string& fileName);

}  // namespace fileinfo
