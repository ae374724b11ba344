#include "notes/notes.h"

#include <cstring>

#include "files/map_lock.h"
#include "format/key_text.h"
#include "format/string_args.h"
#include "index/sync.h"
#include "records/record_io.h"

namespace kor {
namespace {

// Offset of the notes area in the header and the most bytes it can span:
// an older header lets the notes run on to the header's end (1068 - 44).
constexpr size_t NOTES_OFFSET = 44;
constexpr int32_t NOTES_SPAN_LIMIT = static_cast<int32_t>(MAP_HEADER_SIZE - NOTES_OFFSET);

// The area is addressed through the header's bytes, not the 1012-byte
// member, because an older header's notes reach into the counters.
uint8_t *NotesArea(MapHeader &header) { return reinterpret_cast<uint8_t *>(&header) + NOTES_OFFSET; }
const uint8_t *NotesArea(const MapHeader &header) {
  return reinterpret_cast<const uint8_t *>(&header) + NOTES_OFFSET;
}

// How far a walk may read: the stated capacity, kept inside the header so
// that a damaged value can never lead a read past it.
int32_t ReadLimit(const MapHeader &header) {
  int32_t capacity = header.notesCapacity;
  if (capacity < 1) return 1;
  return capacity > NOTES_SPAN_LIMIT ? NOTES_SPAN_LIMIT : capacity;
}

// How far a change may write: never past the 1012 bytes that precede the
// counters, whatever an older or damaged header states.
int32_t WriteLimit(const MapHeader &header) {
  int32_t capacity = header.notesCapacity;
  return capacity > NOTES_CAPACITY ? NOTES_CAPACITY : capacity;
}

struct NoteEntry {
  int32_t offset;      // of the name-length byte
  uint8_t nameLength;
  uint8_t dataLength;
  int32_t size;        // nameLength + dataLength + 2
};

// Steps from the entry at offset to the next one. False at the terminating
// zero byte, and at an entry that would run past the limit (a damaged area
// ends there).
bool EntryAt(const uint8_t *area, int32_t limit, int32_t offset, NoteEntry *entry) {
  if (offset >= limit || area[offset] == 0) return false;
  uint8_t n = area[offset];
  if (offset + 1 + n >= limit) return false;
  uint8_t m = area[offset + 1 + n];
  int32_t size = n + m + 2;
  if (offset + size > limit) return false;
  *entry = {offset, n, m, size};
  return true;
}

bool FindEntry(const uint8_t *area, int32_t limit, const uint8_t *name, uint32_t nameLength,
               NoteEntry *found) {
  NoteEntry e;
  for (int32_t at = 0; EntryAt(area, limit, at, &e); at += e.size) {
    if (e.nameLength == nameLength &&
        CompareText(true, area + e.offset + 1, static_cast<int32_t>(nameLength), name,
                    static_cast<int32_t>(nameLength)) == 0) {
      *found = e;
      return true;
    }
  }
  return false;
}

bool IsReservedName(const uint8_t *name, uint32_t length) {
  return length == sizeof KEY_DEFINITION_NOTE &&
         std::memcmp(name, KEY_DEFINITION_NOTE, sizeof KEY_DEFINITION_NOTE) == 0;
}

// Which names a list holds: every one, or all but the key-definition note's
// (wherever it stands, so a caller can never see it).
enum class NameList { kAll, kCallersOnly };

// The comma-separated names. Returns the length written before the zero
// byte.
uint32_t ListNames(const MapHeader &header, uint8_t *buffer, NameList which) {
  const uint8_t *area = NotesArea(header);
  int32_t limit = ReadLimit(header);
  uint32_t length = 0;
  NoteEntry e;
  for (int32_t at = 0; EntryAt(area, limit, at, &e); at += e.size) {
    const uint8_t *name = area + e.offset + 1;
    if (which == NameList::kCallersOnly && IsReservedName(name, e.nameLength)) continue;
    if (length > 0) buffer[length++] = ',';
    std::memcpy(buffer + length, name, e.nameLength);
    length += e.nameLength;
  }
  buffer[length] = 0;
  return length;
}

// The area is trusted for a change only when its walk ends exactly where
// notesUsed says; otherwise a shift could move bytes outside it.
bool UsedIsConsistent(const MapHeader &header) {
  int32_t used = header.notesUsed;
  int32_t limit = WriteLimit(header);
  if (used < 1 || used > limit) return false;
  const uint8_t *area = NotesArea(header);
  NoteEntry e;
  int32_t at = 0;
  while (EntryAt(area, used, at, &e)) at += e.size;
  return at == used - 1 && area[at] == 0;
}

// Copies a String argument's name into a zero-ended buffer and normalises
// it; a name is cut at its first zero byte.
uint32_t NormalizedName(const KorStr *arg, uint8_t (&buffer)[NAME_BUFFER]) {
  CopyInput(arg, buffer, sizeof buffer);
  NormalizeKey(buffer);
  return static_cast<uint32_t>(std::strlen(reinterpret_cast<char *>(buffer)));
}

}  // namespace

Status WriteNoteEntry(RecordsState *state, const uint8_t *name, uint32_t nameLength,
                      const uint8_t *data, uint32_t dataLength) {
  if (nameLength < 1 || nameLength > 255 || dataLength > 255) return Status::kBadParameterValue;
  if (name == nullptr || (dataLength > 0 && data == nullptr)) return Status::kBadParameterValue;
  if (!state->writable) return Status::kAccessDenied;
  MapHeader &header = state->header;
  if (!UsedIsConsistent(header)) return Status::kBadFile;

  uint8_t *area = NotesArea(header);
  int32_t used = header.notesUsed;
  int32_t free = WriteLimit(header) - used;
  int32_t m = static_cast<int32_t>(dataLength);
  NoteEntry e;
  if (FindEntry(area, used, name, nameLength, &e)) {
    int32_t dataAt = e.offset + 2 + e.nameLength;
    if (m > 0) {
      int32_t d = m - e.dataLength;
      if (d > free) return Status::kNoRoom;
      int32_t tailFrom = dataAt + e.dataLength;
      std::memmove(area + dataAt + m, area + tailFrom, static_cast<size_t>(used - tailFrom));
      area[dataAt - 1] = static_cast<uint8_t>(m);
      std::memcpy(area + dataAt, data, dataLength);
      used += d;
      if (d < 0) std::memset(area + used, 0, static_cast<size_t>(-d));
    } else {
      int32_t next = e.offset + e.size;
      std::memmove(area + e.offset, area + next, static_cast<size_t>(used - next));
      used -= e.size;
      std::memset(area + used, 0, static_cast<size_t>(e.size));
    }
  } else {
    if (m == 0) return Status::kNotFound;
    int32_t size = static_cast<int32_t>(nameLength) + m + 2;
    if (free < size) return Status::kNoRoom;
    uint8_t *at = area + used - 1;
    at[0] = static_cast<uint8_t>(nameLength);
    std::memcpy(at + 1, name, nameLength);
    at[1 + nameLength] = static_cast<uint8_t>(m);
    std::memcpy(at + 2 + nameLength, data, dataLength);
    at[size] = 0;
    used += size;
  }
  header.notesUsed = static_cast<int16_t>(used);
  state->headerDirty = 1;
  return Status::kOk;
}

Status ReadNoteEntry(const MapCopy *copy, const uint8_t *name, uint32_t nameLength,
                     uint8_t *buffer, uint32_t *outLength) {
  if (nameLength == 0) {
    *outLength = ListNames(copy->header, buffer, NameList::kAll);
    return Status::kOk;
  }
  NoteEntry e;
  if (name == nullptr || !FindEntry(NotesArea(copy->header), ReadLimit(copy->header), name, nameLength, &e)) {
    return Status::kNotFound;
  }
  std::memcpy(buffer, NotesArea(copy->header) + e.offset + 2 + e.nameLength, e.dataLength);
  buffer[e.dataLength] = 0;
  *outLength = e.dataLength;
  return Status::kOk;
}

namespace {

// The work of RunWriteNote, under the map lock in a shared mode.
Status WriteNote(RecordsState *state, const KorStr *name, const KorStr *text) {
  uint32_t nameLength = InputLength(name);
  uint32_t dataLength = InputLength(text);
  if (nameLength == 0 || nameLength > 255 || dataLength > 255 ||
      (nameLength == sizeof KEY_DEFINITION_NOTE && IsReservedName(plat::StrBytes(*name), nameLength))) {
    return Status::kBadParameterValue;
  }
  uint8_t normal[NAME_BUFFER];
  uint32_t length = NormalizedName(name, normal);
  // The reserved name is refused after normalisation as well: spaces
  // around it or a zero byte behind it must not reach the definitions.
  if (length == 0 || IsReservedName(normal, length)) return Status::kBadParameterValue;
  ++state->header.structureCount;
  const uint8_t *data = dataLength > 0 ? plat::StrBytes(*text) : nullptr;
  const Status result = WriteNoteEntry(state, normal, length, data, dataLength);
  ++state->header.changeCount;
  return result;
}

}  // namespace
}  // namespace kor

using namespace kor;

Status kor::RunWriteNote(RecordsState *state, KorStr *name, KorStr *text) {
  if (!state->writable) {
    (void)WriteBack(state, WriteBackScope::kDue);
    return Status::kAccessDenied;
  }
  return UnderMapLock(state, [&] { return WriteNote(state, name, text); });
}

namespace kor {
namespace {

// The note of that name (or, for an empty name, the list of names) into
// text, from a header copy that is current.
Status ReadNote(RecordsState *state, const KorStr *name, KorStr *text) {
  uint32_t nameLength = InputLength(name);
  if (nameLength == sizeof KEY_DEFINITION_NOTE && IsReservedName(plat::StrBytes(*name), nameLength)) {
    return Status::kNotFound;
  }
  if (nameLength > 255) return Status::kBadParameterValue;
  uint8_t normal[NAME_BUFFER];
  uint32_t length = NormalizedName(name, normal);
  if (IsReservedName(normal, length)) return Status::kNotFound;
  uint8_t buffer[1024] = {};
  uint32_t found = 0;
  if (length == 0) {
    found = ListNames(state->header, buffer, NameList::kCallersOnly);
  } else if (Status code = ReadNoteEntry(state, normal, length, buffer, &found); Failed(code)) {
    return code;
  }
  if (found == 0) return Status::kNotFound;
  if (text == nullptr) return Status::kBadParameterValue;
  return SetOutput(text, buffer, found);
}

}  // namespace
}  // namespace kor

Status kor::RunReadNote(RecordsState *state, KorStr *name, KorStr *text) {
  const Status result = ReadUnderMapLock(state, [&] { return ReadNote(state, name, text); });
  (void)WriteBack(state, WriteBackScope::kDue);
  return result;
}
