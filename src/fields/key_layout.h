// The layout of a dataset's records and keys as its key-definition text
// gives it (fields/key_definitions.h parses it): one part of the dataset's
// control block (dataset/dataset.h), with the descriptor of each key.
#pragma once

#include <cstdint>

#include "format/owned.h"

namespace kor {

// One per key, descriptor 0 the primary key.
struct KeyDescriptor {
  uint16_t fieldNumber;    // key number: 0 primary, else the keyed field
  uint16_t maxKeyLength;   // longest value accepted
  uint8_t keyKind;         // ' ' primary and $ keys, '*' fixed-length keys
  uint8_t position[264];   // prefix, then the key text of the key's place
  uint8_t oldEntry[256];   // prefix, then the value in the stored record
  uint8_t newEntry[256];   // prefix, then the value in the record written
};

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
  // keyCount descriptors; kept while the dataset is not ready, but not
  // used then (ReadyKeyTable).
  OwnedArray<KeyDescriptor> keyTable;
};

}  // namespace kor
