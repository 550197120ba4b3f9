// ZorvGetFileInfo <project file>
//
// Prints what ZorvMultiVerProjInfo knows about the project file, framed by "*_*". The exit
// code tells only whether an argument was given (-2 when not) and whether FastMMFix
// could be loaded (-1 when not); every run that gets past that ends with 0, whatever the
// printer met. Nothing is ever written to standard error.
#include <string>

#include "fileinfo/FileInfoPrinters.h"
#include "fileinfo/ProjFileKind.h"
#include "platform/DynLib.h"

namespace {

constexpr int kNoArgument = -2;
constexpr int kNoFastMMFix = -1;
constexpr int kDone = 0;

// FastMMFix must be in the process before anything of the file-information library is;
// it stays loaded until the process ends and nothing in it is called.
bool LoadFastMMFix() {
    try {
        platform::DynLib fastMM = platform::DynLib::Load(fileinfo::ServiceFilePath(fileinfo::kFastMMFixFile));
        if (!fastMM) return false;
        fastMM.KeepLoaded();
        return true;
    } catch (...) {
        return false;
    }
}

void PrintFileInfo(const std::string& fileName) {
    using fileinfo::ProjFileKind;
    switch (fileinfo::GetProjFileKind(fileName)) {
        case ProjFileKind::Kvr:
            fileinfo::PrintKvrFileInfos(fileName);
            break;
        case ProjFileKind::Hql9:
        case ProjFileKind::Hql10:
            fileinfo::PrintHqlFileInfos(fileName);
            break;
        case ProjFileKind::Zqe:
            fileinfo::PrintZqeFileVersion(fileName);
            break;
        case ProjFileKind::Pzm:
            fileinfo::PrintPzmFileInfos(fileName);
            break;
        case ProjFileKind::Other:
            break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc <= 1 || argv[1] == nullptr) return kNoArgument;
    if (!LoadFastMMFix()) return kNoFastMMFix;
    // Only the first argument counts.
    try {
        PrintFileInfo(argv[1]);
    } catch (...) {
        // Failures after FastMMFix loaded do not change the exit code.
    }
    return kDone;
}
