#include "dataset/info.h"

#include <cstddef>
#include <cstring>

#include "format/string_args.h"
#include "index/sync.h"
#include "notes/notes.h"

namespace kor {
namespace {

// The caller's record is written field by field at its fixed offsets, so the
// alignment gaps at 10 and 22 keep whatever the caller left there, and a
// record that is not 4-byte aligned is still written safely.
template <typename T>
void PutField(KorDatasetInfo *info, size_t offset, T value) {
  std::memcpy(reinterpret_cast<uint8_t *>(info) + offset, &value, sizeof value);
}

void PutGeometry(KorDatasetInfo *info, const MapHeader &h) {
  PutField<int32_t>(info, offsetof(KorDatasetInfo, records),
                    static_cast<int32_t>(h.userRecordCount));
  PutField<int16_t>(info, offsetof(KorDatasetInfo, groups), static_cast<int16_t>(h.groupCount));
  PutField<int16_t>(info, offsetof(KorDatasetInfo, spareGroups),
                    static_cast<int16_t>(h.spareGroups));
  PutField<int32_t>(info, offsetof(KorDatasetInfo, groupSize), static_cast<int32_t>(h.groupSize));
  PutField<int16_t>(info, offsetof(KorDatasetInfo, initialGroups),
                    static_cast<int16_t>(h.initialGroups));
  PutField<int16_t>(info, offsetof(KorDatasetInfo, createOptions),
                    static_cast<int16_t>(h.createOptions));
  PutField<int16_t>(info, offsetof(KorDatasetInfo, freeNoteBytes),
                    static_cast<int16_t>(h.notesCapacity - h.notesUsed));
}

// The note's leading decimal number. False when it does not start with a
// digit: a damaged note then leaves the caller's key length alone instead of
// reporting a negative one.
bool LeadingNumber(const uint8_t *text, uint32_t length, int32_t *value) {
  int32_t n = 0;
  uint32_t i = 0;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (n < 100000) n = n * 10 + (text[i] - '0');  // bounded: no overflow
  }
  *value = n;
  return i > 0;
}

// Fills offsets 8 and 24 from the key-definition note. kOk, or
// kOutOfMemory when the new String cannot be made (the old one is then
// kept).
Status PutDefinitions(DatasetControlBlock *block, KorDatasetInfo *info) {
  uint8_t note[1024] = {};  // a note's data is at most 255 bytes
  uint32_t length = 0;
  if (Failed(ReadNoteEntry(block, KEY_DEFINITION_NOTE, sizeof KEY_DEFINITION_NOTE, note, &length)) ||
      length == 0) {
    return Status::kOk;
  }
  if (length > sizeof note - 1) length = sizeof note - 1;
  int32_t number = 0;
  if (LeadingNumber(note, length, &number)) {
    PutField<int16_t>(info, offsetof(KorDatasetInfo, keyLength),
                      static_cast<int16_t>(number - 3));
  }
  const void *comma = std::memchr(note, ',', length);
  if (comma == nullptr) return Status::kOk;
  uint32_t start = static_cast<uint32_t>(static_cast<const uint8_t *>(comma) - note) + 1;
  if (start >= length) return Status::kOk;
  // The String slot is copied out and back so that an unaligned record
  // is never accessed through a misaligned pointer.
  uint8_t *slot = reinterpret_cast<uint8_t *>(info) + offsetof(KorDatasetInfo, definitions);
  KorStr definitions;
  std::memcpy(&definitions, slot, sizeof definitions);
  const Status code = SetOutput(&definitions, note + start, length - start);
  std::memcpy(slot, &definitions, sizeof definitions);
  return code;
}

}  // namespace

Status RunInfo(DatasetControlBlock *block, KorDatasetInfo *info) {
  const Status result = ReadUnderMapLock(block, [&] {
    PutGeometry(info, block->header);
    return PutDefinitions(block, info);
  });
  (void)WriteBack(block, WriteBackScope::kDue);
  return result;
}

Status RunFlush(DatasetControlBlock *block) {
  if (block->longOperation != nullptr) return Status::kBusy;
  if (!block->writable) return Status::kAccessDenied;
  // In the shared modes every change reached the files before the map
  // lock was released, so there is nothing left to write.
  if (block->sharedMode) return Status::kOk;
  return WriteBack(block, WriteBackScope::kAll);
}

}  // namespace kor

