#include "files/key_lock.h"

#include <cstring>

#include "files/map_lock.h"
#include "format/key_text.h"
#include "format/string_args.h"
#include "korbase.h"

namespace kor {
namespace {

constexpr uint32_t MAX_LOCK_KEY = 255;
constexpr size_t KEY_BUFFER = MAX_LOCK_KEY + 1;

// Copies a String argument into key (KEY_BUFFER bytes), normalises it and
// upper-cases its letters. Returns the caller's byte count, which the hash
// covers, or -1 when the key is too long.
int32_t PrepareKey(const KorStr *arg, uint8_t *key) {
  if (!CopyInput(arg, key, KEY_BUFFER)) return -1;
  NormalizeKey(key);
  for (uint8_t *p = key; *p != 0; ++p) {
    if (*p >= 'a' && *p <= 'z') *p = static_cast<uint8_t>(*p - 'a' + 'A');
  }
  return static_cast<int32_t>(InputLength(arg));
}

bool SameKey(const char *held, const uint8_t *key) {
  return CompareText(true, reinterpret_cast<const uint8_t *>(held), UNBOUNDED, key, UNBOUNDED) ==
         0;
}

}  // namespace

uint32_t KeyHash(const uint8_t *key, uint32_t length, LockOffsets offsets) {
  uint32_t count = length != 0 ? length : static_cast<uint32_t>(std::strlen(
                                              reinterpret_cast<const char *>(key)));
  uint32_t h = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // Bytes count as signed: 0x80 to 0xFF add -128 to -1.
    int32_t b = static_cast<int8_t>(key[i]);
    h = h * 37u + static_cast<uint32_t>(b - 41);
  }
  if (offsets == LockOffsets::kShort) h &= 0x7FFFFFFFu;
  if (h < MIN_KEY_LOCK_OFFSET) h += MIN_KEY_LOCK_OFFSET;
  return h;
}

Status LockKey(FilesState *files, const uint8_t *key, uint32_t length) {
  uint32_t h = KeyHash(key, length, OffsetsOf(files));
  int freeSlot = -1;
  bool byteShared = false;
  Status result = Status::kOk;
  for (int i = 0; i < HELD_KEY_SLOTS; ++i) {
    HeldKey &slot = files->heldKeys[i];
    if (slot.hash == 0) {
      if (freeSlot < 0) freeSlot = i;
    } else if (slot.hash == h) {
      if (slot.key.empty()) {
        result = Status::kOutOfMemory;
      } else if (SameKey(slot.key.get(), key)) {
        result = Status::kAlreadyExists;
        break;
      } else {
        byteShared = true;
      }
    }
  }
  if (Failed(result)) return result;
  if (freeSlot < 0) return Status::kNoRoom;
  // A key of this handle already holds the byte when the hash is shared.
  MapLockHold byte(files, h);
  if (!byteShared) {
    if (Status code = byte.Take(); Failed(code)) return code;
  }
  size_t keyLength = std::strlen(reinterpret_cast<const char *>(key));
  size_t size = (keyLength > length ? keyLength : length) + 1;
  OwnedArray<char> copy;
  if (!copy.Allocate(size, Fill::kZero)) {
    // No slot can record the byte, so nothing would ever release it before
    // the dataset closes: the hold gives it back now.
    return Status::kOutOfMemory;
  }
  std::memcpy(copy.get(), key, keyLength);
  files->heldKeys[freeSlot].hash = h;
  files->heldKeys[freeSlot].key = std::move(copy);
  ++files->heldKeyCount;
  byte.Keep();  // released by UnlockKey or the close
  return Status::kOk;
}

Status UnlockKey(FilesState *files, const uint8_t *key, uint32_t length) {
  uint32_t h = KeyHash(key, length, OffsetsOf(files));
  Status result = Status::kNotFound;
  bool found = false;
  bool otherHolds = false;
  for (int i = 0; i < HELD_KEY_SLOTS; ++i) {
    HeldKey &slot = files->heldKeys[i];
    if (slot.hash != h) continue;
    if (slot.key.empty()) {
      result = Status::kOutOfMemory;
    } else if (!SameKey(slot.key.get(), key)) {
      otherHolds = true;
    } else {
      slot.key.Reset();
      slot.hash = 0;
      --files->heldKeyCount;
      found = true;
    }
  }
  // The byte goes only when no other key of this handle still needs it. A
  // key that was not held is not found, even when another held key shares
  // its byte: nothing was unlocked.
  if (found && otherHolds && result == Status::kNotFound) return Status::kOk;
  if (found && !otherHolds) return ClearMapLock(files, h);
  return result;
}

Status RunLock(FilesState *files, KorStr *key) {
  uint8_t buffer[KEY_BUFFER];
  int32_t length = PrepareKey(key, buffer);
  if (length < 0) return Status::kBadParameterValue;
  const Status status = LockKey(files, buffer, static_cast<uint32_t>(length));
  // Held by another process or another handle.
  return status == Status::kBusy ? Status::kAccessDenied : status;
}

Status RunUnlock(FilesState *files, KorStr *key) {
  uint8_t buffer[KEY_BUFFER];
  int32_t length = PrepareKey(key, buffer);
  if (length < 0) return Status::kBadParameterValue;
  return UnlockKey(files, buffer, static_cast<uint32_t>(length));
}

int32_t RunHash(LockOffsets offsets, KorStr *key) {
  uint8_t buffer[KEY_BUFFER];
  int32_t length = PrepareKey(key, buffer);
  if (length < 0) return 0;
  return static_cast<int32_t>(KeyHash(buffer, static_cast<uint32_t>(length), offsets));
}

}  // namespace kor
