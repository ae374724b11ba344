// The layout of a dataset's records and keys as its key-definition text
// gives it (fields/key_definitions.h parses it): one part of the dataset's
// control block (dataset/dataset.h). The key descriptors that go with it
// are still a table of the block, with the buffers whose ownership is being
// reworked.
#pragma once

#include <cstdint>

namespace kor {

struct KeyLayout {
  uint16_t fieldCount;
  // Key descriptors: the primary key and one per secondary key.
  int16_t keyCount;
  // The definitions as parsed: upper-cased, zero-ended.
  uint16_t definitionLength;
  char definitionText[256];
  // A hash of the field types in order, the packed size of a record with
  // every field empty, and the size of the caller's structure.
  uint16_t layoutSignature;
  uint16_t blankRecordSize;
  uint16_t structureSize;
  // By field number: the descriptor of the field's key, -1 for a field
  // without one (entry 0, the primary key, is 0).
  int8_t keyMap[256];
  // Some string field has a variable length.
  uint16_t hasVariableStrings;
};

}  // namespace kor
