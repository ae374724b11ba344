// Packing a caller's structure into a PackedRecord and back, and handing the
// packed form to callers as a String.
//
// The structure is walked with a cursor: each field token's group is aligned
// first (the element size, but 4 for elements of 8 bytes and more), then its
// elements follow without gaps. Every byte of the structure that the walk
// reads or writes is first checked against the committed memory that holds
// the structure's first byte; the known part of that memory is extended only
// as far as the walk reaches.
#include "records/packing.h"

#include <cstdint>
#include <cstring>

#include "fields/grammar.h"
#include "platform/platform.h"
#include "dataset/dataset.h"
#include "format/string_args.h"
#include "records/records.h"

namespace kor {
namespace {

// A $ element of the structure is a string handle.
constexpr uint32_t HANDLE_SIZE = sizeof(KorStr);
// The longest format a caller may give, and its working buffer.
constexpr size_t FORMAT_BUFFER = 256;
// The 16-bit length in front of a packed String's bytes.
constexpr uint32_t MAX_ENCODED_LENGTH = 0xFFFF;

uint32_t AlignmentOf(uint32_t size) {
  if (size >= 8) return 4;
  return size == 0 ? 1 : size;
}

// The committed memory known to follow the structure's first byte.
struct Region {
  uintptr_t start;  // the structure's first byte
  uintptr_t end;    // one past the last byte known to be committed
};

int16_t OpenRegion(const void *structure, Region &region) {
  if (structure == nullptr) return ERR_NO_MEMORY_REGION;
  const uint8_t *base = nullptr;
  size_t size = plat::MemoryRegion(structure, 1, &base);
  if (size == 0 || base == nullptr) return ERR_NO_MEMORY_REGION;
  region.start = reinterpret_cast<uintptr_t>(structure);
  region.end = reinterpret_cast<uintptr_t>(base) + size;
  if (region.end <= region.start) return ERR_NO_MEMORY_REGION;
  return KOR_OK;
}

// True when the length bytes at address lie inside the region. When they
// would pass its known end, the platform is asked again, from the structure's
// first byte and as far as these bytes reach, so that only the pages the walk
// actually needs are ever examined.
bool Covers(Region &region, const uint8_t *address, uint64_t length) {
  uintptr_t at = reinterpret_cast<uintptr_t>(address);
  if (at < region.start) return false;
  uint64_t reach = static_cast<uint64_t>(at - region.start) + length;
  if (reach <= region.end - region.start) return true;
  if (reach > SIZE_MAX) return false;
  const uint8_t *base = nullptr;
  size_t size = plat::MemoryRegion(reinterpret_cast<const void *>(region.start),
                                   static_cast<size_t>(reach), &base);
  if (size == 0 || base == nullptr) return false;
  uintptr_t end = reinterpret_cast<uintptr_t>(base) + size;
  if (end > region.end) region.end = end;
  return reach <= region.end - region.start;
}

// The length of a fixed-length string without its trailing spaces.
uint32_t TrimmedLength(const uint8_t *text, uint32_t n) {
  while (n > 0 && text[n - 1] == ' ') --n;
  return n;
}

KorStr ReadHandle(const uint8_t *at) {
  KorStr s;
  std::memcpy(&s, at, sizeof s);
  return s;
}

void WriteHandle(uint8_t *at, KorStr s) { std::memcpy(at, &s, sizeof s); }

// ---- Packing -----------------------------------------------------------------

// One pass over the structure. While out is nullptr the pass only measures;
// given a buffer it also writes the packed bytes, never past outEnd. Both
// passes run the same checks, so the writing pass cannot go anywhere the
// measuring pass did not.
struct PackPass {
  Region region;
  uint8_t *cursor;    // in the caller's structure
  uint64_t total;     // packed bytes so far
  uint8_t *out;       // next packed byte, or nullptr while measuring
  uint8_t *outEnd;
};

// Adds bytes to the total; false once the total passes the packed limit (or
// the buffer of the writing pass).
bool Account(PackPass &pass, uint64_t bytes) {
  if (bytes > MAX_PACKED_LENGTH - pass.total) return false;
  if (pass.out != nullptr && bytes > static_cast<uint64_t>(pass.outEnd - pass.out)) return false;
  pass.total += bytes;
  return true;
}

void PutString(PackPass &pass, const uint8_t *bytes, uint32_t length) {
  if (pass.out == nullptr) return;
  Put16(pass.out, static_cast<uint16_t>(length));
  if (length > 0) std::memcpy(pass.out + 2, bytes, length);
  pass.out += 2 + length;
}

int16_t PackNumeric(PackPass &pass, const FieldToken &token) {
  uint32_t size = NumericWidth(token.type);
  AlignAndCopy(size, &pass.cursor, nullptr, 0, 0);
  uint64_t bytes = static_cast<uint64_t>(size) * token.count;
  if (!Account(pass, bytes) || !Covers(pass.region, pass.cursor, bytes)) return KOR_BAD_FORMAT;
  if (pass.out != nullptr) {
    AlignAndCopy(size, &pass.cursor, &pass.out, token.count, -1);
  } else {
    pass.cursor += bytes;
  }
  return KOR_OK;
}

int16_t PackFixed(PackPass &pass, const FieldToken &token) {
  uint32_t n = token.fixedLength;
  for (uint32_t i = 0; i < token.count; ++i) {
    if (!Covers(pass.region, pass.cursor, n)) return KOR_BAD_FORMAT;
    uint32_t length = TrimmedLength(pass.cursor, n);
    if (!Account(pass, static_cast<uint64_t>(length) + 2)) return KOR_BAD_FORMAT;
    PutString(pass, pass.cursor, length);
    pass.cursor += n;
  }
  return KOR_OK;
}

int16_t PackVariable(PackPass &pass, const FieldToken &token) {
  AlignAndCopy(HANDLE_SIZE, &pass.cursor, nullptr, 0, 0);
  for (uint32_t i = 0; i < token.count; ++i) {
    if (!Covers(pass.region, pass.cursor, HANDLE_SIZE)) return KOR_BAD_FORMAT;
    KorStr s = ReadHandle(pass.cursor);
    uint32_t length = plat::StrLen(s);
    if (!Account(pass, static_cast<uint64_t>(length) + 2)) return KOR_BAD_FORMAT;
    PutString(pass, plat::StrBytes(s), length);
    pass.cursor += HANDLE_SIZE;
  }
  return KOR_OK;
}

int16_t RunPackPass(PackPass &pass, const void *structure, const char *format) {
  pass.cursor = static_cast<uint8_t *>(const_cast<void *>(structure));
  pass.total = 0;
  // M and its number are accepted here and skipped, as X is.
  GrammarCursor grammar{format, format + std::strlen(format), true};
  FieldToken token;
  for (;;) {
    TokenStatus status = NextField(grammar, token);
    if (status == TokenStatus::End) return KOR_OK;
    if (status == TokenStatus::Error) return KOR_BAD_FORMAT;
    if (!Covers(pass.region, pass.cursor, 1)) return KOR_BAD_FORMAT;
    int16_t rc;
    if (token.type != '$') {
      rc = PackNumeric(pass, token);
    } else if (token.fixed) {
      rc = PackFixed(pass, token);
    } else {
      rc = PackVariable(pass, token);
    }
    if (rc != KOR_OK) return rc;
  }
}

// ---- Unpacking ---------------------------------------------------------------

struct UnpackPass {
  Region region;
  uint8_t *cursor;      // in the caller's structure
  const uint8_t *in;    // next packed byte
  uint32_t remaining;   // packed bytes not yet read
};

int16_t UnpackNumeric(UnpackPass &pass, const FieldToken &token) {
  uint32_t size = NumericWidth(token.type);
  uint64_t bytes = static_cast<uint64_t>(size) * token.count;
  if (pass.remaining < bytes) return ERR_FIELD_TRUNCATED;
  AlignAndCopy(size, &pass.cursor, nullptr, 0, 0);
  if (!Covers(pass.region, pass.cursor, bytes)) return KOR_BAD_FORMAT;
  auto *source = const_cast<uint8_t *>(pass.in);
  AlignAndCopy(size, &pass.cursor, &source, token.count, +1);
  pass.in = source;
  pass.remaining -= static_cast<uint32_t>(bytes);
  return KOR_OK;
}

int16_t UnpackFixed(UnpackPass &pass, const FieldToken &token) {
  uint32_t n = token.fixedLength;
  for (uint32_t i = 0; i < token.count; ++i) {
    if (!Covers(pass.region, pass.cursor, n)) return KOR_BAD_FORMAT;
    std::memset(pass.cursor, ' ', n);
    if (pass.remaining < 2) return ERR_FIELD_TRUNCATED;
    uint32_t length = Get16(pass.in);
    pass.in += 2;
    pass.remaining -= 2;
    if (length > pass.remaining || length > n) return ERR_FIELD_TRUNCATED;
    if (length > 0) std::memcpy(pass.cursor, pass.in, length);
    pass.in += length;
    pass.remaining -= length;
    pass.cursor += n;
  }
  return KOR_OK;
}

int16_t UnpackVariable(UnpackPass &pass, const FieldToken &token) {
  AlignAndCopy(HANDLE_SIZE, &pass.cursor, nullptr, 0, 0);
  for (uint32_t i = 0; i < token.count; ++i) {
    if (!Covers(pass.region, pass.cursor, HANDLE_SIZE)) return KOR_BAD_FORMAT;
    if (pass.remaining < 2) return ERR_LENGTH_MISSING;
    uint32_t length = Get16(pass.in);
    pass.in += 2;
    pass.remaining -= 2;
    if (length > pass.remaining) return ERR_STRING_OVERRUN;
    plat::StrFree(ReadHandle(pass.cursor));
    WriteHandle(pass.cursor, nullptr);
    if (length > 0) {
      KorStr fresh = plat::StrAlloc(pass.in, length);
      if (fresh == nullptr) return KOR_OUT_OF_MEMORY;
      WriteHandle(pass.cursor, fresh);
    }
    pass.in += length;
    pass.remaining -= length;
    pass.cursor += HANDLE_SIZE;
  }
  return KOR_OK;
}

// Copies a format argument into buffer, zero-ended; false when it is
// missing, empty, or too long for the buffer.
bool TakeFormat(const KorStr *format, char (&buffer)[FORMAT_BUFFER]) {
  uint32_t length = InputLength(format);
  if (length == 0 || length >= FORMAT_BUFFER) return false;
  return CopyInput(format, buffer, sizeof buffer);
}

}  // namespace

void AlignAndCopy(uint32_t size, uint8_t **structure, uint8_t **buffer, uint32_t count,
                  int direction) {
  uintptr_t at = reinterpret_cast<uintptr_t>(*structure);
  uintptr_t alignment = AlignmentOf(size);
  uintptr_t aligned = (at + alignment - 1) & ~(alignment - 1);
  *structure += aligned - at;
  if (direction == 0) return;
  size_t bytes = static_cast<size_t>(size) * count;
  if (direction < 0) {
    std::memcpy(*buffer, *structure, bytes);
  } else {
    std::memcpy(*structure, *buffer, bytes);
  }
  *structure += bytes;
  *buffer += bytes;
}

int16_t PackRecord(const void *structure, const char *format, OwnedBytes *result) {
  if (result == nullptr) return KOR_BAD_PARAMETER_VALUE;
  result->Reset();
  PackPass pass{};
  int16_t rc = OpenRegion(structure, pass.region);
  if (rc != KOR_OK) return rc;
  if (format == nullptr) return KOR_BAD_FORMAT;

  rc = RunPackPass(pass, structure, format);
  if (rc != KOR_OK) return rc;
  uint32_t total = static_cast<uint32_t>(pass.total);
  if (total == 0) return KOR_OK;

  OwnedBytes record;
  if (!record.Allocate(total + 2, Fill::kAsIs)) return KOR_OUT_OF_MEMORY;
  Put16(record.get(), static_cast<uint16_t>(total));
  pass.out = record.get() + 2;
  pass.outEnd = record.get() + 2 + total;
  rc = RunPackPass(pass, structure, format);
  if (rc == KOR_OK && pass.out != pass.outEnd) rc = KOR_BAD_FORMAT;
  if (rc != KOR_OK) return rc;
  *result = std::move(record);
  return KOR_OK;
}

int16_t UnpackRecord(const uint8_t *record, const char *format, void *structure) {
  UnpackPass pass{};
  int16_t rc = OpenRegion(structure, pass.region);
  if (rc != KOR_OK) return rc;
  if (record == nullptr) return KOR_OUT_OF_MEMORY;
  if (format == nullptr) return KOR_BAD_FORMAT;

  pass.cursor = static_cast<uint8_t *>(structure);
  pass.in = record + 2;
  pass.remaining = Get16(record);
  GrammarCursor grammar{format, format + std::strlen(format)};
  FieldToken token;
  while (pass.remaining >= 1) {
    TokenStatus status = NextField(grammar, token);
    if (status == TokenStatus::End) break;
    if (status == TokenStatus::Error) return KOR_BAD_FORMAT;
    if (!Covers(pass.region, pass.cursor, 1)) return KOR_BAD_FORMAT;
    if (token.type != '$') {
      rc = UnpackNumeric(pass, token);
    } else if (token.fixed) {
      rc = UnpackFixed(pass, token);
    } else {
      rc = UnpackVariable(pass, token);
    }
    if (rc != KOR_OK) return rc;
  }
  // A single byte left over is tolerated; more means the format ended early.
  if (pass.remaining >= 2) return ERR_RECORD_OVERRUN;
  return KOR_OK;
}

}  // namespace kor

using namespace kor;

int16_t kor::RunEncode(void *values, KorStr *format, KorStr *encoded) {
  char text[FORMAT_BUFFER];
  if (!TakeFormat(format, text)) return KOR_BAD_FORMAT;
  OwnedBytes record;
  int16_t rc = PackRecord(values, text, &record);
  if (rc != KOR_OK || record.empty()) return rc;
  return SetOutput(encoded, record.get() + 2, Get16(record.get()));
}

int16_t kor::RunDecode(KorStr *encoded, KorStr *format, void *values) {
  char text[FORMAT_BUFFER];
  if (!TakeFormat(format, text)) return KOR_BAD_FORMAT;
  // The packed form carries its length in 16 bits; a longer String cannot
  // be one, and is refused before anything is written.
  uint32_t length = InputLength(encoded);
  if (length > MAX_ENCODED_LENGTH) return KOR_BAD_FORMAT;
  OwnedBytes record;
  if (!record.Allocate(length + 2, Fill::kAsIs)) return KOR_OUT_OF_MEMORY;
  Put16(record.get(), static_cast<uint16_t>(length));
  if (length > 0) std::memcpy(record.get() + 2, plat::StrBytes(*encoded), length);
  int16_t rc = UnpackRecord(record.get(), text, values);
  if (rc == ERR_FIELD_TRUNCATED) return KOR_BAD_PARAMETER_VALUE;
  return rc;
}
