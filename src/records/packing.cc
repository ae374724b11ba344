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
#include "format/layout.h"
#include "platform/platform.h"

namespace kor {
namespace {

// A $ element of the structure is a string handle.
constexpr uint32_t HANDLE_SIZE = sizeof(KorStr);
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

Status OpenRegion(const void *structure, Region &region) {
  if (structure == nullptr) return Status::kNoMemoryRegion;
  const uint8_t *base = nullptr;
  size_t size = plat::MemoryRegion(structure, 1, &base);
  if (size == 0 || base == nullptr) return Status::kNoMemoryRegion;
  region.start = reinterpret_cast<uintptr_t>(structure);
  region.end = reinterpret_cast<uintptr_t>(base) + size;
  if (region.end <= region.start) return Status::kNoMemoryRegion;
  return Status::kOk;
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

Status PackNumeric(PackPass &pass, const FieldToken &token) {
  uint32_t size = NumericWidth(token.type);
  AlignAndCopy(size, &pass.cursor, nullptr, 0, CopyDirection::kAlignOnly);
  uint64_t bytes = static_cast<uint64_t>(size) * token.count;
  if (!Account(pass, bytes) || !Covers(pass.region, pass.cursor, bytes)) return Status::kBadFormat;
  if (pass.out != nullptr) {
    AlignAndCopy(size, &pass.cursor, &pass.out, token.count, CopyDirection::kPack);
  } else {
    pass.cursor += bytes;
  }
  return Status::kOk;
}

Status PackFixed(PackPass &pass, const FieldToken &token) {
  uint32_t n = token.fixedLength;
  for (uint32_t i = 0; i < token.count; ++i) {
    if (!Covers(pass.region, pass.cursor, n)) return Status::kBadFormat;
    uint32_t length = TrimmedLength(pass.cursor, n);
    if (!Account(pass, static_cast<uint64_t>(length) + 2)) return Status::kBadFormat;
    PutString(pass, pass.cursor, length);
    pass.cursor += n;
  }
  return Status::kOk;
}

Status PackVariable(PackPass &pass, const FieldToken &token) {
  AlignAndCopy(HANDLE_SIZE, &pass.cursor, nullptr, 0, CopyDirection::kAlignOnly);
  for (uint32_t i = 0; i < token.count; ++i) {
    if (!Covers(pass.region, pass.cursor, HANDLE_SIZE)) return Status::kBadFormat;
    KorStr s = ReadHandle(pass.cursor);
    uint32_t length = plat::StrLen(s);
    if (!Account(pass, static_cast<uint64_t>(length) + 2)) return Status::kBadFormat;
    PutString(pass, plat::StrBytes(s), length);
    pass.cursor += HANDLE_SIZE;
  }
  return Status::kOk;
}

Status RunPackPass(PackPass &pass, const void *structure, const char *format) {
  pass.cursor = static_cast<uint8_t *>(const_cast<void *>(structure));
  pass.total = 0;
  // M and its number are accepted here and skipped, as X is.
  GrammarCursor grammar{format, format + std::strlen(format), true};
  FieldToken token;
  for (;;) {
    TokenStatus status = NextField(grammar, token);
    if (status == TokenStatus::End) return Status::kOk;
    if (status == TokenStatus::Error) return Status::kBadFormat;
    if (!Covers(pass.region, pass.cursor, 1)) return Status::kBadFormat;
    Status rc;
    if (token.type != '$') {
      rc = PackNumeric(pass, token);
    } else if (token.fixed) {
      rc = PackFixed(pass, token);
    } else {
      rc = PackVariable(pass, token);
    }
    if (Failed(rc)) return rc;
  }
}

// ---- Unpacking ---------------------------------------------------------------

struct UnpackPass {
  Region region;
  uint8_t *cursor;      // in the caller's structure
  const uint8_t *in;    // next packed byte
  uint32_t remaining;   // packed bytes not yet read
};

Status UnpackNumeric(UnpackPass &pass, const FieldToken &token) {
  uint32_t size = NumericWidth(token.type);
  uint64_t bytes = static_cast<uint64_t>(size) * token.count;
  if (pass.remaining < bytes) return Status::kFieldTruncated;
  AlignAndCopy(size, &pass.cursor, nullptr, 0, CopyDirection::kAlignOnly);
  if (!Covers(pass.region, pass.cursor, bytes)) return Status::kBadFormat;
  auto *source = const_cast<uint8_t *>(pass.in);
  AlignAndCopy(size, &pass.cursor, &source, token.count, CopyDirection::kUnpack);
  pass.in = source;
  pass.remaining -= static_cast<uint32_t>(bytes);
  return Status::kOk;
}

Status UnpackFixed(UnpackPass &pass, const FieldToken &token) {
  uint32_t n = token.fixedLength;
  for (uint32_t i = 0; i < token.count; ++i) {
    if (!Covers(pass.region, pass.cursor, n)) return Status::kBadFormat;
    std::memset(pass.cursor, ' ', n);
    if (pass.remaining < 2) return Status::kFieldTruncated;
    uint32_t length = Get16(pass.in);
    pass.in += 2;
    pass.remaining -= 2;
    if (length > pass.remaining || length > n) return Status::kFieldTruncated;
    if (length > 0) std::memcpy(pass.cursor, pass.in, length);
    pass.in += length;
    pass.remaining -= length;
    pass.cursor += n;
  }
  return Status::kOk;
}

Status UnpackVariable(UnpackPass &pass, const FieldToken &token) {
  AlignAndCopy(HANDLE_SIZE, &pass.cursor, nullptr, 0, CopyDirection::kAlignOnly);
  for (uint32_t i = 0; i < token.count; ++i) {
    if (!Covers(pass.region, pass.cursor, HANDLE_SIZE)) return Status::kBadFormat;
    if (pass.remaining < 2) return Status::kLengthMissing;
    uint32_t length = Get16(pass.in);
    pass.in += 2;
    pass.remaining -= 2;
    if (length > pass.remaining) return Status::kStringOverrun;
    plat::StrFree(ReadHandle(pass.cursor));
    WriteHandle(pass.cursor, nullptr);
    if (length > 0) {
      KorStr fresh = plat::StrAlloc(pass.in, length);
      if (fresh == nullptr) return Status::kOutOfMemory;
      WriteHandle(pass.cursor, fresh);
    }
    pass.in += length;
    pass.remaining -= length;
    pass.cursor += HANDLE_SIZE;
  }
  return Status::kOk;
}

}  // namespace

void AlignAndCopy(uint32_t size, uint8_t **structure, uint8_t **buffer, uint32_t count,
                  CopyDirection direction) {
  uintptr_t at = reinterpret_cast<uintptr_t>(*structure);
  uintptr_t alignment = AlignmentOf(size);
  uintptr_t aligned = (at + alignment - 1) & ~(alignment - 1);
  *structure += aligned - at;
  if (direction == CopyDirection::kAlignOnly) return;
  size_t bytes = static_cast<size_t>(size) * count;
  if (direction == CopyDirection::kPack) {
    std::memcpy(*buffer, *structure, bytes);
  } else {
    std::memcpy(*structure, *buffer, bytes);
  }
  *structure += bytes;
  *buffer += bytes;
}

Status PackRecord(const void *structure, const char *format, OwnedBytes *result) {
  if (result == nullptr) return Status::kBadParameterValue;
  result->Reset();
  PackPass pass{};
  Status rc = OpenRegion(structure, pass.region);
  if (Failed(rc)) return rc;
  if (format == nullptr) return Status::kBadFormat;

  rc = RunPackPass(pass, structure, format);
  if (Failed(rc)) return rc;
  uint32_t total = static_cast<uint32_t>(pass.total);
  if (total == 0) return Status::kOk;

  OwnedBytes record;
  if (!record.Allocate(total + 2, Fill::kAsIs)) return Status::kOutOfMemory;
  Put16(record.get(), static_cast<uint16_t>(total));
  pass.out = record.get() + 2;
  pass.outEnd = record.get() + 2 + total;
  rc = RunPackPass(pass, structure, format);
  if (Ok(rc) && pass.out != pass.outEnd) rc = Status::kBadFormat;
  if (Failed(rc)) return rc;
  *result = std::move(record);
  return Status::kOk;
}

Status UnpackRecord(const uint8_t *record, const char *format, void *structure) {
  UnpackPass pass{};
  Status rc = OpenRegion(structure, pass.region);
  if (Failed(rc)) return rc;
  if (record == nullptr) return Status::kOutOfMemory;
  if (format == nullptr) return Status::kBadFormat;

  pass.cursor = static_cast<uint8_t *>(structure);
  pass.in = record + 2;
  pass.remaining = Get16(record);
  GrammarCursor grammar{format, format + std::strlen(format)};
  FieldToken token;
  while (pass.remaining >= 1) {
    TokenStatus status = NextField(grammar, token);
    if (status == TokenStatus::End) break;
    if (status == TokenStatus::Error) return Status::kBadFormat;
    if (!Covers(pass.region, pass.cursor, 1)) return Status::kBadFormat;
    if (token.type != '$') {
      rc = UnpackNumeric(pass, token);
    } else if (token.fixed) {
      rc = UnpackFixed(pass, token);
    } else {
      rc = UnpackVariable(pass, token);
    }
    if (Failed(rc)) return rc;
  }
  // A single byte left over is tolerated; more means the format ended early.
  if (pass.remaining >= 2) return Status::kRecordOverrun;
  return Status::kOk;
}

Status DecodeValues(const uint8_t *packed, uint32_t length, const char *format, void *values) {
  // The packed form carries its length in 16 bits; a longer String cannot
  // be one, and is refused before anything is written.
  if (length > MAX_ENCODED_LENGTH) return Status::kBadFormat;
  OwnedBytes record;
  if (!record.Allocate(length + 2, Fill::kAsIs)) return Status::kOutOfMemory;
  Put16(record.get(), static_cast<uint16_t>(length));
  if (length > 0) std::memcpy(record.get() + 2, packed, length);
  const Status rc = UnpackRecord(record.get(), format, values);
  return rc == Status::kFieldTruncated ? Status::kBadParameterValue : rc;
}

}  // namespace kor
