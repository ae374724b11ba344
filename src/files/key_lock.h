// Advisory key locks: one byte of the lock file per key hash.
#pragma once

#include <cstdint>

#include "files/files_state.h"
#include "format/status.h"
#include "korbase.h"

namespace kor {

// Which lock-file offsets a key may hash to: any (full), or only those
// below 2^31 (short), as a dataset opened with short lock offsets uses.
enum class LockOffsets { kFull, kShort };
// The offsets of this open's key locks.
inline LockOffsets OffsetsOf(const FilesState *files) {
  return files->shortLockOffsets != 0 ? LockOffsets::kShort : LockOffsets::kFull;
}

// key: the normalised, upper-cased working buffer; length: the caller's
// byte count (0 means up to the zero byte).
uint32_t KeyHash(const uint8_t *key, uint32_t length, LockOffsets offsets);
Status LockKey(FilesState *files, const uint8_t *key, uint32_t length);
Status UnlockKey(FilesState *files, const uint8_t *key, uint32_t length);

// The key-lock exports' work on the caller's key String: normalised and
// upper-cased first. KorLock's KOR_ACCESS_DENIED: held by another process
// or another handle.
Status RunLock(FilesState *files, KorStr *key);
Status RunUnlock(FilesState *files, KorStr *key);
int32_t RunHash(LockOffsets offsets, KorStr *key);

}  // namespace kor
