// Registry names. Any key path and value name, in any supported code page, is written with
// SetRegistryString into a store of the process's own. Checked against a model of the
// documented rules (names converted to UTF-8 by the code page, where SJIS is read as CP932
// and a set that does not agree with ASCII counts as UTF-8, then split at "\"):
//  - the call succeeds exactly when the model finds no refused name (an empty key component,
//    a name "." or "..", a "/" or a zero byte in a name, an entry name over 255 bytes, the
//    "@" that a name beginning with "@" gets included);
//  - on success, exactly the value file the model names holds the text and its zero byte;
//  - nothing is ever written outside the store (its lock file aside).
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"

namespace {

namespace fs = std::filesystem;

struct Page {
    std::shared_ptr<const platform::CodePage> used;   // the code page the library is given
    std::shared_ptr<const platform::CodePage> model;  // how the rules read that set
};

const std::vector<Page>& Pages() {
    static const std::vector<Page> pages = [] {
        const auto make = [](const char* name) { return std::make_shared<const platform::CodePage>(name); };
        const auto utf8 = make("UTF-8");
        const auto cp932 = make("CP932");
        return std::vector<Page>{{utf8, utf8},          {make("GBK"), make("GBK")},   {make("CP1252"), make("CP1252")},
                                 {cp932, cp932},        {make("SJIS"), cp932},        {make("SHIFT_JIS"), cp932},
                                 {make("IBM037"), utf8}, {make("UTF-16"), utf8},       {make("UCS-4"), utf8}};
    }();
    return pages;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// The value file the rules name, or the error they give.
struct Expected {
    int error = 0;
    fs::path relative;
};

Expected Model(const platform::CodePage& cp, const std::string& keyPath, const std::string& valueName) {
    Expected expected;
    const auto refuse = [&](int error) {
        if (expected.error == 0) expected.error = error;
    };
    if (keyPath.find('\0') != std::string::npos || valueName.find('\0') != std::string::npos) refuse(EINVAL);
    const std::string key = cp.ToUtf8(keyPath);
    std::string value = cp.ToUtf8(valueName);
    if (!key.empty()) {
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = key.find('\\', start);
            const std::string component = key.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (component.empty() || component == "." || component == ".." ||
                component.find_first_of(std::string("/\0", 2)) != std::string::npos) {
                refuse(EINVAL);
                break;
            }
            // A name beginning with "@" gets one more, so that none is taken for a default value.
            const std::string entry = component.front() == '@' ? "@" + component : component;
            if (entry.size() > 255) refuse(ENAMETOOLONG);
            expected.relative /= entry;
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    if (value == "." || value == ".." || value.find_first_of(std::string("/\0", 2)) != std::string::npos) refuse(EINVAL);
    if (value.empty() || value.front() == '@') value.insert(0, "@");
    if (value.size() > 255) refuse(ENAMETOOLONG);
    expected.relative /= value;
    return expected;
}

// Every entry under `root` that is neither the store, a folder on the way to it, nor its lock.
void CheckNothingOutside(const fs::path& root, const fs::path& store, const std::string& what) {
    const fs::path lock = store.parent_path() / ".lock";
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& path = it->path();
        if (path == store) {
            it.disable_recursion_pending();
            continue;
        }
        const bool onTheWay = std::mismatch(path.begin(), path.end(), store.begin(), store.end()).first == path.end();
        FUZZ_CHECK(onTheWay || path == lock, "written outside the store: " + path.string() + " by " + what);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path root = fuzz::PrivateFolder();
    static const fs::path store = root / "config" / "Fernwick" / "registry" / "HKEY_CURRENT_USER";
    static int round = 0;
    if (round++ == 0) {
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        setenv("HOME", (root / "home").c_str(), 1);
    }
    fuzz::Input input(data, size);
    const Page& page = Pages()[input.Byte() % Pages().size()];
    const std::string keyPath = input.Take(input.Byte() * 2u);
    const std::string valueName = input.Take(input.Byte() * 2u);
    const std::string text = "value " + std::to_string(round);
    const std::string what = page.used->Charset() + " key " + fuzz::Shown(keyPath) + " value " + fuzz::Shown(valueName);

    platform::SetAnsiCodePage(page.used);
    int error = 0;
    try {
        platform::SetRegistryString(platform::RegistryRoot::CurrentUser, keyPath, valueName, text);
    } catch (const std::system_error& e) {
        error = e.code().value();
        if (error == 0) error = -1;
    }
    const Expected expected = Model(*page.model, keyPath, valueName);
    FUZZ_CHECK((error == 0) == (expected.error == 0),
               "error " + std::to_string(error) + ", the rules give " + std::to_string(expected.error) + " for " + what);
    if (error == 0) {
        FUZZ_CHECK(ReadFile(store / expected.relative) == text + std::string(1, '\0'),
                   "the value is not at " + (store / expected.relative).string() + " for " + what);
    } else {
        FUZZ_CHECK(error == EINVAL || error == ENAMETOOLONG, "error " + std::to_string(error) + " for " + what);
    }
    CheckNothingOutside(root, store, what);
    std::error_code ignored;
    fs::remove_all(store, ignored);
    return 0;
}
