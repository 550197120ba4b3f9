// A host process of its own for the tests of the files and folders the library makes and
// opens: each call may hang on a planted file, and the umask is the process's, so the test
// watches from outside. It loads the built libFernwick.so as any host does; the settings come
// from the environment it is given.
//
//   fw_files_helper <umask>   sets the umask (octal, or "-" to keep it), then uploads one
//                             event ("files event"), waits for it and writes the machine
//                             identifier with WriteHardWardID("Software\Fernwick",
//                             "MachineID"), printing after each call a line
//                             "upload <status>", "wait <status>", "registry <status>"
//
// The exit code is 0 when the library loaded and unloaded, 1 otherwise.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "Fernwick/Fernwick.h"
#include "tests/LoadedLibrary.h"

namespace {

void Report(const char* call, std::uint32_t status) {
    std::printf("%s %u\n", call, static_cast<unsigned>(status));
    std::fflush(stdout);
}

int Run(const std::string& mask) {
    if (mask != "-") ::umask(static_cast<mode_t>(std::stoul(mask, nullptr, 8)));
    fwtest::LoadedLibrary library(fwtest::kFernwickLibrary);
    const std::u16string text = u"files event";
    const auto upload = library.Function<decltype(UploadUserTraceInfo)>("UploadUserTraceInfo");
    Report("upload", upload(text.c_str(), text.c_str(), text.c_str(), text.c_str(), text.c_str(), text.c_str(),
                            text.c_str()));
    Report("wait", library.Function<decltype(WaitForUpLoadUserTraceLog)>("WaitForUpLoadUserTraceLog")());
    Report("registry", library.Function<decltype(WriteHardWardID)>("WriteHardWardID")(u"Software\\Fernwick",
                                                                                       u"MachineID"));
    return library.Close() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 2) return Run(argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: %s <umask>|-\n", argv[0]);
    return 2;
}
