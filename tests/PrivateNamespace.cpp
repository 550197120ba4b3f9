// fw_private_ns: runs one program in a private mount namespace of its own, after making the
// mounts and the identity a test asks for, so that a test can put a small file system, a
// read-only file or a private name-server setting under a program without changing anything
// the rest of the machine sees.
//
//   fw_private_ns [option...] -- program [argument...]
//
//   --tmpfs DIR[:SIZE]   a fresh tmpfs on DIR (SIZE as mount's size=, e.g. 256k)
//   --bind SRC:DST       SRC bound over DST
//   --ro-bind SRC:DST    SRC bound over DST, read-only
//   --ro DIR             DIR bound over itself, read-only
//   --mkdir DIR          DIR made (0755) after the mounts before it, e.g. inside a tmpfs
//   --gid N / --uid N    the identity to switch to after the mounts (setresgid, setresuid)
//   --umask OCTAL        the umask the program starts with
//
// A program named without a "/" is looked for beside this executable. Exit status 125
// means the namespace or a mount could not be made (the reason goes to standard error);
// otherwise the program's own status.
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "fw_private_ns: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(125);
}

[[noreturn]] void Usage(const std::string& what) {
    std::fprintf(stderr, "fw_private_ns: %s\n", what.c_str());
    std::exit(125);
}

std::pair<std::string, std::string> SplitAtColon(const std::string& text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) return {text, std::string()};
    return {text.substr(0, colon), text.substr(colon + 1)};
}

void Bind(const std::string& source, const std::string& target, bool readOnly) {
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) Fail("bind " + source + " " + target);
    // A bind mount takes "read-only" only from a remount of its own.
    if (readOnly && mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        Fail("read-only " + target);
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists: unshare refuses a new mount namespace to a threaded process.
    if (unshare(CLONE_NEWNS) != 0) Fail("unshare(CLONE_NEWNS)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Fail("make / private");

    long uid = -1, gid = -1;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--") {
            ++i;
            break;
        }
        if (i + 1 >= argc) Usage(option + " needs a value");
        const std::string value = argv[++i];
        if (option == "--tmpfs") {
            const auto [dir, size] = SplitAtColon(value);
            const std::string data = "mode=0755" + (size.empty() ? std::string() : ",size=" + size);
            if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, data.c_str()) != 0) Fail("tmpfs " + dir);
        } else if (option == "--bind" || option == "--ro-bind") {
            const auto [source, target] = SplitAtColon(value);
            Bind(source, target, option == "--ro-bind");
        } else if (option == "--ro") {
            Bind(value, value, true);
        } else if (option == "--mkdir") {
            if (mkdir(value.c_str(), 0755) != 0 && errno != EEXIST) Fail("mkdir " + value);
        } else if (option == "--uid") {
            uid = std::strtol(value.c_str(), nullptr, 10);
        } else if (option == "--gid") {
            gid = std::strtol(value.c_str(), nullptr, 10);
        } else if (option == "--umask") {
            umask(static_cast<mode_t>(std::strtol(value.c_str(), nullptr, 8)));
        } else {
            Usage("unknown option " + option);
        }
    }
    if (i >= argc) Usage("no program given");

    // The group first: once the user is switched, the group can no longer be.
    if (gid >= 0 && setresgid(static_cast<gid_t>(gid), static_cast<gid_t>(gid), static_cast<gid_t>(gid)) != 0)
        Fail("setresgid");
    if (gid >= 0 && setgroups(0, nullptr) != 0) Fail("setgroups");
    if (uid >= 0 && setresuid(static_cast<uid_t>(uid), static_cast<uid_t>(uid), static_cast<uid_t>(uid)) != 0)
        Fail("setresuid");

    std::string program = argv[i];
    if (program.find('/') == std::string::npos)
        program = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / program).string();
    std::vector<char*> args(argv + i, argv + argc);
    args[0] = program.data();
    args.push_back(nullptr);
    execv(program.c_str(), args.data());
    Fail("exec " + program);
}
