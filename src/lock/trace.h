// The lock trace: text appended to the trace sink, capped at 16384 characters.
#pragma once

namespace kor {

constexpr unsigned TRACE_TEXT_CAP = 16384;
void WriteTrace(const char *text);

}  // namespace kor
