// The lock trace: text appended to the trace sink, capped at 16384 characters.
#pragma once

namespace kor {

constexpr unsigned TRACE_TEXT_CAP = 16384;
// Safe from any thread: each call's text reaches the sink whole, never
// mixed with another thread's.
void WriteTrace(const char *text);
// Two writes that no other thread's text comes between (a line written in
// two parts).
void WriteTraceParts(const char *first, const char *second);

}  // namespace kor
