// Reading String arguments into zero-ended working buffers and replacing
// output Strings: what every export does with its String arguments.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/status.h"
#include "korbase.h"

namespace kor {

// The byte length of a String argument; 0 for a missing variable or string.
uint32_t InputLength(const KorStr *arg);
// Copies a String argument into buffer (capacity bytes) with a zero byte
// after it. Returns false, leaving an empty buffer, when the String is longer
// than capacity - 1 bytes.
bool CopyInput(const KorStr *arg, void *buffer, size_t capacity);
// Sets an output String to exactly these bytes: written into the String it
// holds when that has the same length, else replaced by a new one. The new
// string is made before the old one is released, so on kOutOfMemory the
// variable keeps what it held. A missing variable gives kBadParameterValue.
Status SetOutput(KorStr *arg, const void *bytes, uint32_t length);

}  // namespace kor
