// The key-definition text: checking it at create, parsing it into the key
// descriptors at open, measuring it, and taking secondary keys from records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fields/key_layout.h"
#include "format/status.h"

namespace kor {

// Checks a key-definition text of length bytes that a dataset whose
// first-key records are firstKeyRecordSize bytes is to take: kOk with the
// first-key record size it needs in *firstKeyRecord, else kBadFormat.
Status CheckKeyDefinitions(const char *text, size_t length, uint16_t firstKeyRecordSize,
                           uint16_t *firstKeyRecord);
// Parses the key-definition note (the first-key record size, a comma, the
// definitions) into *layout, with a new table of descriptors. On failure
// the layout's table is left as it was.
Status ParseKeyLayout(const char *noteText, KeyLayout *layout);
// The same, taken into the layout whole on success; on failure the layout
// keeps everything it had.
Status ParseKeyDefinitions(KeyLayout *layout, const char *noteText);
Status MeasureKeyDefinitions(const char *text, uint32_t length, uint16_t *blankSize,
                             uint16_t *fieldCount, uint16_t *secondaryKeys);
// Which values of the descriptors an extraction fills: those of the stored
// record (oldEntry), or those of the record being written (newEntry), which
// are also checked against the keys' limits.
enum class KeyValues { kOld, kNew };
// record: a length-prefixed PackedRecord (may be nullptr).
Status ExtractSecondaryKeys(KeyDescriptor *table, int16_t keyCount, const uint8_t *record,
                            const char *text, KeyValues target);

}  // namespace kor
