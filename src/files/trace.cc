#include "files/trace.h"

#include <cstring>

#include "format/owned.h"
#include "platform/platform.h"

namespace kor {
namespace {

// The sink is one text that every write reads, extends and replaces: two
// threads' writes in between each other would lose one or the other, so
// each write holds this lock from the read to the replace.
constinit plat::Mutex gTraceMutex;

void Append(const char *text) {
  if (text == nullptr || !plat::FindTraceSink()) return;  // no sink: dropped
  uint32_t textLength = static_cast<uint32_t>(std::strlen(text));
  // The sink's whole length is read, not its low 16 bits: a sink grown past
  // 65535 by someone else would otherwise lose its end, the part we keep.
  uint32_t oldLength = plat::TraceSinkLength();
  size_t size = static_cast<size_t>(oldLength) + textLength + 1;
  OwnedArray<char> owned;
  if (!owned.Allocate(size, Fill::kZero)) return;
  char *combined = owned.get();
  uint32_t read = 0;
  if (oldLength != 0) {
    read = plat::TraceSinkRead(combined, oldLength + 1);
    if (read > oldLength) read = oldLength;
  }
  std::memcpy(combined + read, text, textLength);
  uint32_t length = read + textLength;
  // Only the latest text is kept, so that every write stays cheap.
  uint32_t start = length > TRACE_TEXT_CAP ? length - TRACE_TEXT_CAP : 0;
  plat::TraceSinkReplace(combined + start, length - start);
}

}  // namespace

void WriteTrace(const char *text) {
  plat::MutexLock lock(gTraceMutex);
  Append(text);
}

void WriteTraceParts(const char *first, const char *second) {
  plat::MutexLock lock(gTraceMutex);
  Append(first);
  Append(second);
}

}  // namespace kor
