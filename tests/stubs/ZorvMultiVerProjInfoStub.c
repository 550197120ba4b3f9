/* Stand-in for ZorvMultiVerProjInfo.

   Each export records one line: its name, the size value it received, whether every
   result field was all zero bytes on entry, and the whole 260-byte file-name field in
   hexadecimal. It then copies the texts of ZORV_STUB_RESULT1 (and, for GetKvrFileInfos,
   ZORV_STUB_RESULT2 and ZORV_STUB_RESULT3) into its result fields without a terminating
   zero byte, at most a field's size: a text as long as its field leaves no zero byte in
   it. An unset variable leaves its field as it was.

   Loading and unloading are recorded as "load" and "unload"; on unloading, the text of
   ZORV_STUB_UNLOAD_MARK, when set, goes to the process's standard output stream, so its
   place among the tool's own output shows when the tool unloaded the library.

   Built with ZORV_STUB_ONLY_KVR, the library lacks every export but GetKvrFileInfos. */
#include <stdint.h>
#include <stdio.h>

#include "StubRecord.h"

enum { kFileNameField = 260, kSmallField = 256, kLargeField = 1024 };

static int AllZero(const char* field, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (field[i] != 0) return 0;
    }
    return 1;
}

static void RecordCall(const char* name, const char* fileName, int zeroed, int32_t size) {
    static const char kHex[] = "0123456789ABCDEF";
    char line[128 + 2 * kFileNameField];
    int n = snprintf(line, sizeof line, "%s size=%d zeroed=%d name=", name, (int)size, zeroed);
    if (n < 0) return;
    size_t at = (size_t)n;
    for (size_t i = 0; i < kFileNameField; ++i) {
        const unsigned char byte = (unsigned char)fileName[i];
        line[at++] = kHex[byte >> 4];
        line[at++] = kHex[byte & 15];
    }
    line[at++] = '\n';
    line[at] = '\0';
    StubRecord(line);
}

static void Fill(char* field, size_t size, const char* variable) {
    const char* text = getenv(variable);
    if (text == NULL) return;
    size_t length = strlen(text);
    memcpy(field, text, length < size ? length : size);
}

__attribute__((constructor)) static void OnLoad(void) { StubRecord("load\n"); }

__attribute__((destructor)) static void OnUnload(void) {
    StubRecord("unload\n");
    const char* mark = getenv("ZORV_STUB_UNLOAD_MARK");
    if (mark != NULL) fputs(mark, stdout);
}

void GetKvrFileInfos(const char* fileName, char* result1, char* result2, char* result3, int32_t size) {
    const int zeroed = AllZero(result1, kSmallField) && AllZero(result2, kSmallField) &&
                       AllZero(result3, kSmallField);
    RecordCall("GetKvrFileInfos", fileName, zeroed, size);
    Fill(result1, kSmallField, "ZORV_STUB_RESULT1");
    Fill(result2, kSmallField, "ZORV_STUB_RESULT2");
    Fill(result3, kSmallField, "ZORV_STUB_RESULT3");
}

#ifndef ZORV_STUB_ONLY_KVR

static void OneResult(const char* name, const char* fileName, char* result, size_t fieldSize, int32_t size) {
    RecordCall(name, fileName, AllZero(result, fieldSize), size);
    Fill(result, fieldSize, "ZORV_STUB_RESULT1");
}

void GetHqlFileInfos(const char* fileName, char* result, int32_t size) {
    OneResult("GetHqlFileInfos", fileName, result, kLargeField, size);
}

void GetZqeFileVersion(const char* fileName, char* result, int32_t size) {
    OneResult("GetZqeFileVersion", fileName, result, kSmallField, size);
}

void GetPzmFileInfos(const char* fileName, char* result, int32_t size) {
    OneResult("GetPzmFileInfos", fileName, result, kLargeField, size);
}

#endif
