// The one-message pump and its guard against re-entry.
#include <string>

#include <gtest/gtest.h>

#include "korbase.h"
#include "files/pump.h"

namespace {

std::string gLog;

void Note(void *context) { gLog += static_cast<const char *>(context); }

// A handler that reaches the pump again, as a caller's window procedure
// calling a long operation might.
void PumpAgain(void *) {
  gLog += "[";
  kor::PumpMessage();
  gLog += "]";
}

TEST(MessagePump, DispatchesOneMessagePerCall) {
  gLog.clear();
  KorPostMessage(Note, const_cast<char *>("a"));
  KorPostMessage(Note, const_cast<char *>("b"));
  kor::PumpMessage();
  EXPECT_EQ(gLog, "a");
  kor::PumpMessage();
  EXPECT_EQ(gLog, "ab");
  kor::PumpMessage();
  EXPECT_EQ(gLog, "ab") << "an empty queue dispatches nothing";
}

TEST(MessagePump, AMessageDispatchedByThePumpCannotPumpAnother) {
  gLog.clear();
  KorPostMessage(PumpAgain, nullptr);
  KorPostMessage(Note, const_cast<char *>("x"));
  kor::PumpMessage();
  EXPECT_EQ(gLog, "[]");
  kor::PumpMessage();
  EXPECT_EQ(gLog, "[]x") << "the guard is cleared after the dispatch";
}

}  // namespace
