// The cursor's transitions: what state each leaves, and (in a debug build)
// that a place no group can have is refused where it is made.
#include <gtest/gtest.h>

#include "index/cursor.h"

namespace {

// The four values a cursor exposes, in accessor order, so a case can write its outcome as {group,
// groupEntry, offset, pending}.
struct State {
  uint16_t group;
  uint32_t groupEntry;
  uint16_t offset;
  bool pending;
};

// Uses EXPECT, not ASSERT, so one wrong transition reports each field that differs.
void ExpectState(const kor::Cursor &c, const State &want) {
  EXPECT_EQ(c.group(), want.group);
  EXPECT_EQ(c.groupEntry(), want.groupEntry);
  EXPECT_EQ(c.offset(), want.offset);
  EXPECT_EQ(c.pending(), want.pending);
}

// A fresh cursor is not pending, whereas Lose() leaves offset 0 with pending true.
TEST(Cursor, StartsLostWithNoGroup) {
  const kor::Cursor c{};
  ExpectState(c, {0, 0, 0, false});
}

TEST(Cursor, EachTransitionLeavesItsState) {
  struct Case {
    const char *name;
    // A plain function pointer suffices because the lambdas capture nothing.
    void (*apply)(kor::Cursor &);
    State want;
  } cases[] = {
      {"stand on an entry", [](kor::Cursor &c) { c.StandOn(40); }, {7, 9, 40, false}},
      {"pend before an entry", [](kor::Cursor &c) { c.PendBefore(40); }, {7, 9, 40, true}},
      {"pend where it stands", [](kor::Cursor &c) { c.Pend(); }, {7, 9, 20, true}},
      {"stand where it waits", [](kor::Cursor &c) { c.PendBefore(30); c.StandHere(); }, {7, 9, 30, false}},
      {"move keeps standing", [](kor::Cursor &c) { c.MoveTo(50); }, {7, 9, 50, false}},
      {"move keeps waiting", [](kor::Cursor &c) { c.Pend(); c.MoveTo(50); }, {7, 9, 50, true}},
      {"lose the place", [](kor::Cursor &c) { c.Lose(); }, {7, 9, 0, true}},
      {"drop the group, keep the place", [](kor::Cursor &c) { c.DropGroup(); }, {0, 9, 20, false}},
      {"hold another group", [](kor::Cursor &c) { c.Hold(8, 3); }, {8, 3, 20, false}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    kor::Cursor c{};
    // Each case starts from {7, 9, 20, false}, so a 7, 9 or 20 left in its want shows a field the
    // transition must not touch: Hold(8, 3) keeps offset 20.
    c.Hold(7, 9);
    c.StandOn(20);
    k.apply(c);
    ExpectState(c, k.want);
  }
}

#ifndef NDEBUG
TEST(CursorDeathTest, APlaceInsideTheGroupHeaderIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  kor::Cursor c{};
  // The statement dies in a child process, so c here stays unchanged; the empty pattern accepts
  // any message.
  EXPECT_DEATH(c.StandOn(2), "");
  EXPECT_DEATH(c.PendBefore(kor::MAX_GROUP_SIZE + 1u), "");
  // Group 0 means no group is held; DropGroup gets there instead.
  EXPECT_DEATH(c.Hold(0, 1), "");
  // Offset 0 is the lost place, never a place in a group.
  c.MoveTo(0);
  EXPECT_EQ(c.offset(), 0);
}
#endif

}  // namespace
