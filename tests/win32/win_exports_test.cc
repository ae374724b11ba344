// The export table as callers see it: every function at its ordinal and
// under its plain name, nothing else, and each one removing exactly its
// own arguments from the stack (stdcall).

#include <cstring>

#include "win_support.h"

using namespace wintest;

namespace {

FARPROC ByOrdinal(int ordinal) { return GetProcAddress(gKor.module, MAKEINTRESOURCEA(ordinal)); }

// Calls fn with `arguments` copies of one address pushed, and returns how
// many bytes the call left on the stack (0 when the callee removed exactly
// its arguments) and the value it returned.
int StackLeftOver(FARPROC fn, int arguments, void *argument, uint32_t *result) {
  uint32_t before, after;
  void *target = reinterpret_cast<void *>(fn);
  int count = arguments;
  __asm__ volatile(
      "movl %%esp, %0\n\t"
      "1:\n\t"
      "testl %%ecx, %%ecx\n\t"
      "jz 2f\n\t"
      "pushl %%ebx\n\t"
      "decl %%ecx\n\t"
      "jmp 1b\n"
      "2:\n\t"
      "call *%%eax\n\t"
      "movl %%esp, %1\n\t"
      "movl %0, %%esp\n\t"
      : "=&S"(before), "=&D"(after), "+a"(target), "+c"(count)
      : "b"(argument)
      : "edx", "memory", "cc");
  *result = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(target));
  return static_cast<int>(before - after);
}

}  // namespace

WIN_TEST(EveryExportIsAtItsOrdinalAndUnderItsName) {
  for (int i = 0; i < kKorDllExportCount; ++i) {
    const KorDllExport &e = kKorDllExports[i];
    FARPROC byOrdinal = ByOrdinal(e.ordinal);
    FARPROC byName = GetProcAddress(gKor.module, e.name);
    CHECK_EQ_NOTE(byOrdinal != nullptr, 1, e.name);
    CHECK_EQ_NOTE(reinterpret_cast<uintptr_t>(byName), reinterpret_cast<uintptr_t>(byOrdinal), e.name);
  }
  CHECK_EQ(kKorDllExportCount, 29);
}

WIN_TEST(UnusedOrdinalsAndOtherNamesAreNotExported) {
  const int unused[] = {17, 21, 22, 23, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 47, 48};
  for (int ordinal : unused) {
    CHECK_EQ_NOTE(ByOrdinal(ordinal) == nullptr, 1, "ordinal " + std::to_string(ordinal));
  }
  // The POSIX stand-ins, decorated stdcall names and engine internals stay
  // out of the table.
  const char *absent[] = {"KorStrAlloc",   "KorStrLen", "KorStrFree", "KorPostMessage",
                          "KorCreate@24",  "_KorCreate@24", "DllMain", "_ZN3kor13ProcessAttachEv"};
  for (const char *name : absent) {
    CHECK_EQ_NOTE(GetProcAddress(gKor.module, name) == nullptr, 1, name);
  }
}

WIN_TEST(EveryExportRemovesExactlyItsArguments) {
  // Every argument points at zeroed scratch: handle 0, missing Strings and
  // zero numbers, which each export refuses early and safely.
  alignas(8) uint8_t scratch[256];
  for (int i = 0; i < kKorDllExportCount; ++i) {
    const KorDllExport &e = kKorDllExports[i];
    std::memset(scratch, 0, sizeof scratch);
    uint32_t result = 0;
    int leftOver = StackLeftOver(ByOrdinal(e.ordinal), e.arguments, scratch, &result);
    CHECK_EQ_NOTE(leftOver, 0, e.name);
    if (std::strcmp(e.name, "KorReturnCode") == 0) {
      KorStr name = reinterpret_cast<KorStr>(static_cast<uintptr_t>(result));
      CHECK_BYTES(BytesOf(name), "KOR_OK");
      SysFreeString(name);
    }
  }
}

WIN_TEST(ReturnCodeNamesAreStringsOfExactlyTheirLength) {
  struct {
    int16_t code;
    const char *name;
  } cases[] = {
      {0, "KOR_OK"},           {1, "KOR_NOT_FOUND"},          {4, "KOR_BAD_DATASET_NUMBER"},
      {19, "KOR_BUSY"},        {22, "KOR_INTERUPTED"},        {21, "KOR_OTHER_ERROR (21)"},
      {-1, "KOR_OTHER_ERROR (-1)"}, {1003, "KOR_OTHER_ERROR (1003)"},
      {-32768, "KOR_OTHER_ERROR (-32768)"},
  };
  for (const auto &c : cases) {
    int16_t code = c.code;
    KorStr name = gKor.KorReturnCode(&code);
    CHECK(name != nullptr);
    CHECK_BYTES(BytesOf(name), c.name);
    CHECK_EQ(SysStringByteLen(name), std::strlen(c.name));
    CHECK_EQ(code, c.code);  // an input argument stays as it was
    SysFreeString(name);
  }
}
