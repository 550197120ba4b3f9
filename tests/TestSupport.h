// Helpers shared by the tests. Each test owns its temporary folders and environment
// changes and undoes them when it ends; no test touches the real home folder.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/CodePage.h"

namespace fwtest {

// The offline cache file as the service's support staff would read it: the entries of the
// section "usertrace" by number. A file that is missing or empty (made but never opened as a
// database) holds none; one that cannot be read fails the test that asked.
std::map<int, std::string> CacheEntries(const std::filesystem::path& file);
// The upload addresses those entries hold.
std::set<std::string> CachedAddresses(const std::filesystem::path& file);

// A fresh folder under the system's temporary folder, removed with all it holds.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) one environment variable and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Points HOME, XDG_DATA_HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR into a temporary folder.
class ScopedHome {
public:
    ScopedHome();
    const std::filesystem::path& Path() const { return dir_.Path(); }
    std::filesystem::path DataHome() const { return dir_ / "data"; }
    std::filesystem::path ConfigHome() const { return dir_ / "config"; }

private:
    TempDir dir_;
    ScopedEnv home_, data_, config_, runtime_;
};

// Makes `charset` the process-wide ANSI code page for the scope.
class ScopedCodePage {
public:
    explicit ScopedCodePage(const std::string& charset);
    ~ScopedCodePage();
    ScopedCodePage(const ScopedCodePage&) = delete;
    ScopedCodePage& operator=(const ScopedCodePage&) = delete;

private:
    std::shared_ptr<const platform::CodePage> old_;
};

// Deciphers upper-case hexadecimal Triple-DES-CBC text with PKCS#5 padding, as the
// collecting service does; throws on malformed input or bad padding.
std::string DecryptHex(std::string_view key, std::string_view iv, std::string_view hex);

// Reads a whole file as bytes.
std::string ReadFile(const std::filesystem::path& path);

// Zeroes the first byte of the root page of the table or index `name` of the SQLite file
// `file` (found with "SELECT rootpage FROM sqlite_master"), as a bad sector would; fails the
// test that asked when there is no such object.
void ZeroRootPage(const std::filesystem::path& file, const std::string& name);
// The same for the bytes [from, to) of that root page (`to` beyond the page means its end),
// as a zeroed sector or a file cut within the page leaves them.
void ZeroRootPageBytes(const std::filesystem::path& file, const std::string& name, std::size_t from, std::size_t to);

// Tests that mount file systems, bind files or switch to another uid do so inside a private
// mount namespace of a helper process (the program fw_private_ns beside the tests), so
// nothing outside it changes. Such a test needs root and namespaces: `PrivilegeMissing`
// says why it cannot run here, or nothing when it can. Where it cannot, the test skips,
// unless FERNWICK_TESTS_REQUIRE_ROOT=1 (as in CI): then it fails, so CI always runs it.
std::optional<std::string> PrivilegeMissing();
bool PrivilegeRequired();
// The path of fw_private_ns, beside the running test's executable.
std::filesystem::path PrivateNamespaceRunner();

#define FW_NEED_PRIVILEGE()                                                                  \
    do {                                                                                     \
        if (const std::optional<std::string> missing = ::fwtest::PrivilegeMissing()) {      \
            if (::fwtest::PrivilegeRequired()) FAIL() << "FERNWICK_TESTS_REQUIRE_ROOT: " << *missing; \
            GTEST_SKIP() << *missing;                                                        \
        }                                                                                    \
    } while (0)

// Test fixture key and vector; never a production value.
inline constexpr std::string_view kTestKey = "testkey1testkey1testkey1";
inline constexpr std::string_view kTestIV = "!@#$%^&*";

}  // namespace fwtest
