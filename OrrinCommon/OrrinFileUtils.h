// Folder locations from which the offline cache chooses its base folder.
//
// Every result is a path in the ANSI code page (which is also how the file system spells it)
// ending with "/", or the empty text when the folder cannot be named. No state is kept, so
// the routines may run on several threads at once.
#pragma once

#include <cstdint>
#include <string>

namespace orrin {

// Shell special-folder number of the user's application-data folder.
inline constexpr std::int32_t CSIDL_APPDATA = 26;

// The folder of the process's executable (the host, never a library it loaded).
std::string GetExePath();

// The folder with the given special-folder number; CSIDL_APPDATA is the only one that names
// a folder here.
std::string GetSpecialFolderPath(std::int32_t folder);

// GetSpecialFolderPath(CSIDL_APPDATA).
std::string GetAppDataPath();

}  // namespace orrin
