#include "format/string_args.h"

#include <cstring>

#include "platform/platform.h"

namespace kor {

uint32_t InputLength(const KorStr *arg) {
  if (arg == nullptr || *arg == nullptr) return 0;
  return plat::StrLen(*arg);
}

bool CopyInput(const KorStr *arg, void *buffer, size_t capacity) {
  auto *out = static_cast<uint8_t *>(buffer);
  std::memset(out, 0, capacity);
  uint32_t length = InputLength(arg);
  if (length > capacity - 1) return false;
  if (length > 0) std::memcpy(out, plat::StrBytes(*arg), length);
  return true;
}

Status SetOutput(KorStr *arg, const void *bytes, uint32_t length) {
  if (arg == nullptr) return Status::kBadParameterValue;
  // A String that already has the length takes the bytes in place: the
  // caller sees the same value as from a new String, and a walk that
  // returns keys and records of one length allocates nothing per step.
  if (*arg != nullptr && plat::StrLen(*arg) == length) {
    std::memmove(plat::StrMutableBytes(*arg), bytes, length);
    return Status::kOk;
  }
  KorStr fresh = plat::StrAlloc(bytes, length);
  if (fresh == nullptr) return Status::kOutOfMemory;
  if (*arg != nullptr) plat::StrFree(*arg);
  *arg = fresh;
  return Status::kOk;
}

}  // namespace kor
