/*
 * Implements the helpers that tests share. TempDir, ScopedEnv, ScopedHome and ScopedCodePage each
 * make their change in the constructor and undo it in the destructor, so a test's folders,
 * variables and code page last exactly as long as the objects. DecryptHex reverses the service's
 * Triple-DES text with OpenSSL. CacheEntries and CachedAddresses read the offline SQLite cache
 * read-only. ZeroRootPageBytes damages one page of such a file in place. PrivilegeMissing checks
 * for root on each call and probes the namespace helper only once per process.
 */
#include "tests/TestSupport.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <stdexcept>
#include <unistd.h>
#include <vector>

// The process environment, which the namespace probe passes unchanged to the helper it starts.
extern char** environ;

namespace fwtest {

TempDir::TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so it needs the string's writable buffer; the
    // folder it makes is open only to its owner.
    std::string pattern = (std::filesystem::temp_directory_path() / "fwtest-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // Every filesystem call here reports through this error code instead of throwing, because a
    // destructor must not throw.
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable so they can go.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // perm_options::add keeps the bits already set and only adds read, write and search for
        // the owner, which remove_all needs in order to empty a folder.
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The old value is saved before anything changes, so the destructor can tell a variable that
    // was unset from one that was set to an empty text.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
        setenv(name_.c_str(), value->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        setenv(name_.c_str(), old_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

// dir_ is declared before the four ScopedEnv members, so the folder exists when their values are
// built; because destruction runs in reverse, the variables are restored before the folder is
// removed.
ScopedHome::ScopedHome()
    : home_("HOME", dir_.Path().string()),
      data_("XDG_DATA_HOME", (dir_ / "data").string()),
      config_("XDG_CONFIG_HOME", (dir_ / "config").string()),
      runtime_("XDG_RUNTIME_DIR", (dir_ / "runtime").string()) {}

// old_ keeps the previous code page alive, so the destructor can put back that very object.
ScopedCodePage::ScopedCodePage(const std::string& charset) : old_(platform::AnsiCodePage()) {
    platform::SetAnsiCodePage(std::make_shared<const platform::CodePage>(charset));
}

ScopedCodePage::~ScopedCodePage() { platform::SetAnsiCodePage(old_); }

std::string DecryptHex(std::string_view key, std::string_view iv, std::string_view hex) {
    // Each pair of hex digits is one cipher byte: 16 digits give 8 bytes, which is one Triple-DES
    // block.
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
    std::vector<unsigned char> cipher(hex.size() / 2);
    for (std::size_t i = 0; i < cipher.size(); ++i) {
        cipher[i] = static_cast<unsigned char>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    }
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                         EVP_CIPHER_CTX_free);
    // Triple-DES takes a 24-byte key and an 8-byte vector, the size of its block; any other length
    // is refused before OpenSSL sees it.
    if (!ctx || key.size() != 24 || iv.size() != 8 ||
        EVP_DecryptInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(iv.data())) != 1)
        throw std::runtime_error("decrypt init");
    // The buffer has one spare block because the update step may write up to a block more than it
    // was given. EVP_DecryptFinal_ex then checks the padding and strips it, so 8 cipher bytes give
    // at most 7 plain bytes.
    std::string plain(cipher.size() + 8, '\0');
    int n = 0, tail = 0;
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    if (EVP_DecryptUpdate(ctx.get(), out, &n, cipher.data(), static_cast<int>(cipher.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out + n, &tail) != 1)
        throw std::runtime_error("decrypt failed");
    // n + tail is the number of bytes the two steps wrote together.
    plain.resize(static_cast<std::size_t>(n + tail));
    return plain;
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::map<int, std::string> CacheEntries(const std::filesystem::path& file) {
    namespace fs = std::filesystem;
    std::map<int, std::string> entries;
    std::error_code ec;
    // These checks come before sqlite3_open_v2, so a missing or empty file is never opened and
    // gives an empty map without failing the test.
    if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) == 0) return entries;
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // The handle is owned before the result is checked, because SQLite can return a connection
    // even when opening fails, and that connection must still be closed.
    const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
    if (opened != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << file;
        return entries;
    }
    sqlite3_stmt* rawStatement = nullptr;
    if (sqlite3_prepare_v2(db.get(),
                           "SELECT KeyName, KeyValue FROM Keys NATURAL JOIN Sections WHERE SectionName='usertrace'",
                           -1, &rawStatement, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db.get());
        return entries;
    }
    const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(rawStatement, sqlite3_finalize);
    // Each row's KeyName is read as the entry number. A later row with the same number overwrites
    // the earlier one, and a NULL column reads as an empty string.
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
        const auto text = [&](int column) {
            const unsigned char* value = sqlite3_column_text(statement.get(), column);
            return value == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(value));
        };
        entries[std::stoi(text(0))] = text(1);
    }
    return entries;
}

std::filesystem::path PrivateNamespaceRunner() {
    // /proc/self/exe names the running test binary with links resolved, so the helper is looked
    // for in the test's build folder.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "fw_private_ns";
}

bool PrivilegeRequired() {
    const char* value = std::getenv("FERNWICK_TESTS_REQUIRE_ROOT");
    return value != nullptr && std::string_view(value) == "1";
}

std::optional<std::string> PrivilegeMissing() {
    // The uid check runs on every call; only the namespace probe below is cached.
    if (geteuid() != 0) return "needs root (mount namespaces, bind mounts, other uids)";
    // Asked once: a container may refuse namespaces even to root.
    static const std::optional<std::string> missing = []() -> std::optional<std::string> {
        // Runs the helper on /bin/true: any exit other than a clean 0 means the private namespace
        // could not be set up. The static is initialised once, even when tests run on several
        // threads.
        const std::string runner = PrivateNamespaceRunner().string();
        std::vector<std::string> words{runner, "--", "/bin/true"};
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawn(&pid, runner.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
            return "cannot start " + runner;
        int status = 0;
        // waitpid is retried when a signal interrupts it, so status always belongs to the helper.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::string("no private mount namespace here");
        return std::nullopt;
    }();
    return missing;
}

// The byte range [0, 1) is the first byte alone.
void ZeroRootPage(const std::filesystem::path& file, const std::string& name) { ZeroRootPageBytes(file, name, 0, 1); }

void ZeroRootPageBytes(const std::filesystem::path& file, const std::string& name, std::size_t from, std::size_t to) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr));
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> owner(raw, sqlite3_close);
    // Runs one query and returns the first column of its first row, or 0 when there is no row; an
    // unknown name therefore gives root 0.
    const auto number = [raw](const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(raw, sql.c_str(), -1, &statement, nullptr);
        const std::int64_t value = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : 0;
        sqlite3_finalize(statement);
        return value;
    };
    const std::int64_t root = number("SELECT rootpage FROM sqlite_master WHERE name='" + name + "'");
    const std::int64_t pageSize = number("PRAGMA page_size");
    // Page 1 holds the database header and the schema, so an object found here lies at page 2 or
    // above, while 0 means it was not found. A failing ASSERT returns from this void function.
    ASSERT_GT(root, 1) << name;
    // The connection is closed before the file is opened for writing.
    owner.reset();
    const auto page = static_cast<std::size_t>(pageSize);
    ASSERT_LT(from, page) << name;
    std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
    // Pages are numbered from 1: root 3 with 4096-byte pages and from 0 starts at byte 8192.
    bytes.seekp(static_cast<std::streamoff>((static_cast<std::size_t>(root) - 1) * page + from));
    // to is clamped to the page's end: from 100 and to 10000 on a 4096-byte page write 3996 zeros.
    const std::string zeros(std::min(to, page) - from, '\0');
    bytes.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    ASSERT_TRUE(bytes.good()) << file;
}

std::set<std::string> CachedAddresses(const std::filesystem::path& file) {
    std::set<std::string> addresses;
    // The set drops the entry numbers and collapses any duplicate addresses.
    for (const auto& [number, address] : CacheEntries(file)) addresses.insert(address);
    return addresses;
}

}  // namespace fwtest
