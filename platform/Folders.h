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
// user, so when it is missing it is made (0700, as MakePrivateFolders) if $HOME is a usable
// folder. Empty when no
// such folder can be named or it does not exist.
std::string AppDataFolder();

// The folder AppDataFolder names, with a trailing "/", without looking at the file system:
// for callers that check a file inside it themselves. Empty when no folder can be named.
std::string AppDataFolderName();

// Makes `folder` and every missing parent; folders made here are 0700 whatever the umask.
// An existing folder is left as it is. Returns the error of the first step that failed.
std::error_code MakePrivateFolders(const std::filesystem::path& folder);

// Creates `path` as a new, empty file 0600 whatever the umask, never opening or truncating
// an existing one (std::errc::file_exists then), and closes it at once.
std::error_code CreatePrivateFile(const std::filesystem::path& path);

// Checks `base` and every folder on the way from it down to `base`/`below` (a relative
// path): each must be a folder owned by the user or by root that no one else can write,
// except the user's own group (a folder 0775 of the user is fine). Another user who could
// write one of them could take, read or plant what the library keeps there. Links are
// followed. Returns EPERM for a folder that fails, or the error of the look at it.
std::error_code CheckUsersFolders(const std::filesystem::path& base, const std::filesystem::path& below);

// Makes sure nothing but a regular file stands at `path` before a file is opened there: a
// FIFO, socket, device or link is unlinked (never followed), an empty folder removed; a
// folder that holds something stays, and gives ENOTEMPTY. Nothing at all is fine.
std::error_code RemoveUnlessFile(const std::filesystem::path& path);

}  // namespace platform
