/*
 * Maps folder requests onto the platform layer, cutting the executable's folder from its full
 * path; only the application-data number names a folder.
 */
#include "OrrinCommon/OrrinFileUtils.h"

#include "platform/Folders.h"
#include "platform/Paths.h"

namespace orrin {

std::string GetExePath() {
    const std::string exe = platform::ExecutablePath();
    const std::size_t slash = exe.rfind('/');
    if (slash == std::string::npos) return {};
    // Keeps the final slash: "/opt/app/bin" gives "/opt/app/".
    return exe.substr(0, slash + 1);
}

std::string GetSpecialFolderPath(std::int32_t folder) {
    if (folder != CSIDL_APPDATA) return {};
    return platform::AppDataFolder();
}

std::string GetAppDataPath() { return GetSpecialFolderPath(CSIDL_APPDATA); }

}  // namespace orrin
