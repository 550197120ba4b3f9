// Folders of the user and private folders and files of the library.
//
// Paths are file-system bytes, which here are texts in the ANSI code page (the locale's
// character set); nothing is converted.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace platform {

// The user's application-data folder with a trailing "/": $XDG_DATA_HOME when it is an
// absolute path, else $HOME/.local/share. Like a Windows profile's folder it exists for every
// user, so when it is missing it is made (0700) if $HOME is a usable folder. Empty when no
// such folder can be named or it does not exist.
std::string AppDataFolder();

// The folder AppDataFolder names, with a trailing "/", without looking at the file system:
// for callers that check a file inside it themselves. Empty when no folder can be named.
std::string AppDataFolderName();

// Makes `folder` and every missing parent; folders made here are 0700. An existing folder is
// left as it is. Returns the error of the first step that failed.
std::error_code MakePrivateFolders(const std::filesystem::path& folder);

// Creates `path` as a new, empty file 0600, never opening or truncating an existing one
// (std::errc::file_exists then), and closes it at once.
std::error_code CreatePrivateFile(const std::filesystem::path& path);

}  // namespace platform
