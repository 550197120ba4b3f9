// The built libFernwick.so as a host sees it: what it exports, and that it goes away when
// unloaded.
#include <cstring>
#include <elf.h>
#include <gtest/gtest.h>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Fernwick/Fernwick.h"
#include "tests/LoadedLibrary.h"
#include "tests/TestSupport.h"

namespace {

// The library's whole interface: every name here and nothing else may be exported.
const std::set<std::string> kExports = {
    "WriteHardWardID",           "TerminateUpLoadTraceLog",   "SetCacheItemMaxCount",
    "SetCacheFileName",          "WaitForUpLoadUserTraceLog", "UploadUserTraceInfo",
};

struct DynamicSymbol {
    std::string name;
    unsigned bind;
    bool defined;
};

// The dynamic symbol table (.dynsym) of a 64-bit ELF file of this machine's byte order.
std::vector<DynamicSymbol> ReadDynamicSymbols(const std::string& path) {
    const std::string image = fwtest::ReadFile(path);
    const auto read = [&](auto& out, std::size_t offset) {
        if (offset > image.size() || sizeof out > image.size() - offset) throw std::runtime_error("truncated ELF file");
        std::memcpy(&out, image.data() + offset, sizeof out);
    };
    Elf64_Ehdr header;
    read(header, 0);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
        throw std::runtime_error("not a 64-bit ELF file");
    const auto section = [&](std::size_t index) {
        Elf64_Shdr s;
        read(s, header.e_shoff + index * header.e_shentsize);
        return s;
    };
    std::vector<DynamicSymbol> symbols;
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr dynsym = section(i);
        if (dynsym.sh_type != SHT_DYNSYM) continue;
        const Elf64_Shdr names = section(dynsym.sh_link);
        for (std::size_t k = 1; k < dynsym.sh_size / sizeof(Elf64_Sym); ++k) {  // entry 0 is null
            Elf64_Sym sym;
            read(sym, dynsym.sh_offset + k * sizeof(Elf64_Sym));
            std::string name;
            for (std::size_t at = names.sh_offset + sym.st_name;; ++at) {
                char c;
                read(c, at);
                if (c == '\0') break;
                name += c;
            }
            symbols.push_back({name, ELF64_ST_BIND(sym.st_info), sym.st_shndx != SHN_UNDEF});
        }
    }
    return symbols;
}

TEST(FernwickLibraryTest, ExportsExactlyItsFunctions) {
    std::set<std::string> exported;
    for (const DynamicSymbol& s : ReadDynamicSymbols(fwtest::kFernwickLibrary)) {
        // A unique symbol would keep the library loaded for the rest of the process.
        EXPECT_NE(STB_GNU_UNIQUE, s.bind) << s.name;
        if (s.defined && s.bind != STB_LOCAL) exported.insert(s.name);
    }
    EXPECT_EQ(kExports, exported);

    fwtest::LoadedLibrary library(fwtest::kFernwickLibrary);
    for (const std::string& name : kExports) EXPECT_NO_THROW(library.Function<void()>(name.c_str())) << name;
}

// After its code has run (and made what it makes on first use), dlclose takes the library
// out of the process again.
TEST(FernwickLibraryTest, UnloadsOnDlclose) {
    fwtest::TempDir config;
    fwtest::ScopedEnv xdg("XDG_CONFIG_HOME", config.Path().string());
    ASSERT_FALSE(fwtest::LoadedLibrary::IsLoaded(fwtest::kFernwickLibrary));
    fwtest::LoadedLibrary library(fwtest::kFernwickLibrary);
    ASSERT_EQ(FERNWICK_OK, library.Function<decltype(WriteHardWardID)>("WriteHardWardID")(u"Key", u"Value"));
    ASSERT_TRUE(fwtest::LoadedLibrary::IsLoaded(fwtest::kFernwickLibrary));

    ASSERT_EQ(0, library.Close());
    EXPECT_FALSE(fwtest::LoadedLibrary::IsLoaded(fwtest::kFernwickLibrary));
}

}  // namespace
