// Advisory key locks: one byte of the lock file per key hash.
#pragma once

#include <cstdint>

#include "files/files_state.h"
#include "format/status.h"
#include "korbase.h"

namespace kor {

// key: the normalised, upper-cased working buffer; length: the caller's
// byte count (0 means up to the zero byte).
uint32_t KeyHash(const uint8_t *key, uint32_t length, int shortFlag);
Status LockKey(FilesState *files, const uint8_t *key, uint32_t length);
Status UnlockKey(FilesState *files, const uint8_t *key, uint32_t length);

// The key-lock exports' work on the caller's key String: normalised and
// upper-cased first. KorLock's KOR_ACCESS_DENIED: held by another process
// or another handle.
int16_t RunLock(FilesState *files, KorStr *key);
int16_t RunUnlock(FilesState *files, KorStr *key);
int32_t RunHash(int shortFlag, KorStr *key);

}  // namespace kor
