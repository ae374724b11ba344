#include <cstdio>
#include <cstring>

#include "korbase.h"
#include "platform/platform.h"

namespace {

// Names of the codes 0 to 22; the unnamed 20 and 21 are empty.
constexpr const char *CODE_NAMES[] = {
    "KOR_OK",
    "KOR_NOT_FOUND",
    "KOR_UPDATE_VIOLATION",
    "KOR_ACCESS_DENIED",
    "KOR_BAD_DATASET_NUMBER",
    "KOR_BAD_FORMAT",
    "KOR_INVALID_KEY",
    "KOR_BAD_PARAMETER_VALUE",
    "KOR_BAD_FILE",
    "KOR_ALREADY_EXISTS",
    "KOR_NO_ROOM",
    "KOR_DISK_FULL",
    "KOR_OUT_OF_MEMORY",
    "KOR_DOS_ERROR",
    "KOR_DISK_ERROR",
    "KOR_DATA_VALIDITY_CHECK",
    "KOR_INVALID_SECONDARY_KEY",
    "KOR_SEQUENCE_ERROR",
    "KOR_OUT_OF_FILE_HANDLES",
    "KOR_BUSY",
    "",
    "",
    "KOR_INTERUPTED",
};
constexpr int NAMED_CODES = sizeof CODE_NAMES / sizeof CODE_NAMES[0];

}  // namespace

// A missing code argument has no name: the result is a missing String,
// which reads as empty.
KorStr KOR_API KorReturnCode(int16_t *code) {
  if (code == nullptr) return nullptr;
  int value = *code;
  if (value >= 0 && value < NAMED_CODES && CODE_NAMES[value][0] != 0) {
    const char *name = CODE_NAMES[value];
    return kor::plat::StrAlloc(name, static_cast<uint32_t>(std::strlen(name)));
  }
  char text[40];
  int length = std::snprintf(text, sizeof text, "KOR_OTHER_ERROR (%d)", value);
  return kor::plat::StrAlloc(text, static_cast<uint32_t>(length));
}
