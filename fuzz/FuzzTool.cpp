// The tool. The input is a file name (as the command line gives it: no zero byte), the
// stand-in Service/ZorvMultiVerProjInfo's answers and the code page. Checked:
//  - GetProjFileKind equals a model of the suffix rule: the text after the last "." (the
//    whole text without one), ASCII letters folded, compared exactly with the ten words;
//  - the printer of that kind calls its export once with the name in a zeroed 260-byte
//    field (a name that does not fit is not passed, and nothing is printed), the result
//    fields zeroed and the documented size value; kind 0 calls nothing and prints nothing;
//  - what is printed is exactly the frame the rules give: "*_*", the result(s) (joined by
//    "-" for the Kvr kind), "*_*"; results as returned, up to their field's end; the Hql and
//    Pzm results unchanged when they are valid text in the code page, else still framed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "fileinfo/FileInfoPrinters.h"
#include "fileinfo/ProjFileKind.h"
#include "fuzz/FuzzSupport.h"
#include "platform/CodePage.h"

namespace {

using fileinfo::ProjFileKind;

ProjFileKind ModelKind(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    std::string suffix = dot == std::string::npos ? name : name.substr(dot + 1);
    for (char& c : suffix)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    static const std::pair<const char*, ProjFileKind> kWords[] = {
        {"hql9", ProjFileKind::Hql9}, {"hql10", ProjFileKind::Hql10}, {"kvr4", ProjFileKind::Kvr},
        {"lzm9", ProjFileKind::Kvr},  {"rvt4", ProjFileKind::Kvr},    {"swt4", ProjFileKind::Kvr},
        {"dvx9", ProjFileKind::Kvr},  {"fyq9", ProjFileKind::Kvr},    {"pzm12", ProjFileKind::Pzm},
        {"zqe3", ProjFileKind::Zqe}};
    for (const auto& [word, kind] : kWords)
        if (suffix == word) return kind;
    return ProjFileKind::Other;
}

bool ValidIn(const std::string& charset, const std::string& text) {
    if (charset == "CP1252") {
        for (const char c : text) {
            const auto b = static_cast<unsigned char>(c);
            if (b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D) return false;
        }
        return true;
    }
    return fuzz::ValidUtf8(text);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// Runs `print` with standard output going to a file; returns what it wrote.
template <typename Print>
std::string Captured(Print print) {
    static const std::string path = (fuzz::PrivateFolder() / "stdout").string();
    std::fflush(stdout);
    const int saved = dup(1);
    const int file = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(saved >= 0 && file >= 0, "standard output can be captured");
    dup2(file, 1);
    print();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(file);
    return ReadFile(path);
}

std::string HexField(const std::string& name) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string field = name;
    field.resize(260, '\0');
    std::string hex;
    for (const char c : field) {
        hex += kDigits[static_cast<unsigned char>(c) >> 4];
        hex += kDigits[static_cast<unsigned char>(c) & 15];
    }
    return hex;
}

std::string CutAtZero(std::string text) { return text.substr(0, text.find('\0')); }

// One input taken apart: the code page (made the process's), the file name and the
// stand-in's three answers (each set where the stand-in reads it).
struct ToolInput {
    std::shared_ptr<const platform::CodePage> cp;
    std::string name;
    std::string results[3];
};

ToolInput ReadToolInput(fuzz::Input& input) {
    static const std::shared_ptr<const platform::CodePage> pages[] = {
        std::make_shared<const platform::CodePage>("UTF-8"), std::make_shared<const platform::CodePage>("CP1252")};
    ToolInput taken;
    taken.cp = pages[input.Byte() % 2];
    platform::SetAnsiCodePage(taken.cp);
    taken.name = CutAtZero(input.Take(input.Byte() * 2u));
    const char* variables[] = {"ZORV_STUB_RESULT1", "ZORV_STUB_RESULT2", "ZORV_STUB_RESULT3"};
    for (int i = 0; i < 3; ++i) {
        const unsigned length = (input.Byte() << 8 | input.Byte()) % 1100;
        taken.results[i] = CutAtZero(input.Take(length));
        setenv(variables[i], taken.results[i].c_str(), 1);
    }
    return taken;
}

// What the printer of `kind` prints for `name`, as the tool runs it.
std::string Printed(ProjFileKind kind, const std::string& name) {
    return Captured([&] {
        switch (kind) {
            case ProjFileKind::Kvr: fileinfo::PrintKvrFileInfos(name); break;
            case ProjFileKind::Hql9:
            case ProjFileKind::Hql10: fileinfo::PrintHqlFileInfos(name); break;
            case ProjFileKind::Zqe: fileinfo::PrintZqeFileVersion(name); break;
            case ProjFileKind::Pzm: fileinfo::PrintPzmFileInfos(name); break;
            case ProjFileKind::Other: break;
        }
    });
}

// The Hql and Pzm exports fill a 1024-byte result field; the Kvr and Zqe ones 256 bytes.
bool LargeField(ProjFileKind kind) { return kind != ProjFileKind::Kvr && kind != ProjFileKind::Zqe; }

void CheckNothingDone(const std::string& name, const std::string& printed, const std::string& calls) {
    FUZZ_CHECK(printed.empty(), "printed " + fuzz::Shown(printed) + " for " + fuzz::Shown(name));
    FUZZ_CHECK(calls.find("Get") == std::string::npos, "called " + fuzz::Shown(calls) + " for " + fuzz::Shown(name));
}

// The stand-in was loaded, its export called once as the rules say, and unloaded.
void CheckCall(ProjFileKind kind, const std::string& name, const std::string& calls) {
    const char* exportName = kind == ProjFileKind::Kvr ? "GetKvrFileInfos"
                             : kind == ProjFileKind::Zqe ? "GetZqeFileVersion"
                             : kind == ProjFileKind::Pzm ? "GetPzmFileInfos"
                                                         : "GetHqlFileInfos";
    const std::string expectedCall = "load\n" + std::string(exportName) + " size=" +
                                     (LargeField(kind) ? "1024" : "255") + " zeroed=1 name=" + HexField(name) +
                                     "\nunload\n";
    FUZZ_CHECK(calls == expectedCall, "the stand-in recorded " + fuzz::Shown(calls, 120) + " for " + fuzz::Shown(name));
}

void CheckPrinted(const ToolInput& taken, ProjFileKind kind, const std::string& printed) {
    const std::string& charset = taken.cp->Charset();
    const std::string first = taken.results[0].substr(0, LargeField(kind) ? 1024 : 256);
    if (kind == ProjFileKind::Kvr) {
        const std::string expected =
            "*_*" + first + "-" + taken.results[1].substr(0, 256) + "-" + taken.results[2].substr(0, 256) + "*_*";
        FUZZ_CHECK(printed == expected, "printed " + fuzz::Shown(printed) + ", the rules give " + fuzz::Shown(expected));
    } else if (kind == ProjFileKind::Zqe || ValidIn(charset, first)) {
        FUZZ_CHECK(printed == "*_*" + first + "*_*",
                   charset + ": printed " + fuzz::Shown(printed) + " for the answer " + fuzz::Shown(first));
    } else {
        FUZZ_CHECK(printed.size() >= 6 && printed.compare(0, 3, "*_*") == 0 &&
                       printed.compare(printed.size() - 3, 3, "*_*") == 0,
                   charset + ": printed " + fuzz::Shown(printed) + " for the answer " + fuzz::Shown(first));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string record = (fuzz::PrivateFolder() / "calls").string();
    setenv("ZORV_STUB_RECORD", record.c_str(), 1);
    fuzz::Input input(data, size);
    const ToolInput taken = ReadToolInput(input);
    const std::string& name = taken.name;

    const ProjFileKind kind = fileinfo::GetProjFileKind(name);
    FUZZ_CHECK(kind == ModelKind(name), "kind " + std::to_string(static_cast<int>(kind)) + ", the rule gives " +
                                            std::to_string(static_cast<int>(ModelKind(name))) + " for " + fuzz::Shown(name));
    unlink(record.c_str());
    const std::string printed = Printed(kind, name);
    const std::string calls = ReadFile(record);
    if (kind == ProjFileKind::Other || name.size() >= 260) {
        CheckNothingDone(name, printed, calls);
        return 0;
    }
    CheckCall(kind, name, calls);
    CheckPrinted(taken, kind, printed);
    return 0;
}
