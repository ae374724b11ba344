// Fetching and storing one field of a packed record String, by the field
// layout of an open dataset's definitions or of a definitions text.
#pragma once

#include <cstdint>

#include "fields/key_layout.h"
#include "format/status.h"
#include "korbase.h"

namespace kor {

// The definitions a field walk follows.
struct FieldDefinitions {
  const char *text = nullptr;
  uint32_t length = 0;
  // The open dataset's layout, or nullptr for a text the caller gave.
  const KeyLayout *layout = nullptr;
};

// An open dataset's definitions, as parsed.
FieldDefinitions DefinitionsOf(const KeyLayout &layout);

// fieldType is the first byte of the caller's field description (0 for an
// empty one, which matches no field). A field number past the end of the
// record or of the definitions is no error and leaves value as it was.
Status FetchField(const FieldDefinitions &defs, const KorStr *record, int32_t fieldNumber,
                  char fieldType, void *value);
// An empty record is first replaced by a blank one of the definitions.
Status StoreField(const FieldDefinitions &defs, KorStr *record, int32_t fieldNumber,
                  char fieldType, const void *value);

}  // namespace kor
