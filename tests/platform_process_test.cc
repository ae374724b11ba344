// The process services of the platform layer: its token, its clock and its
// time of day.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace plat = kor::plat;

namespace {

TEST(PlatformProcess, TokenIsStableAndDiffersInAChild) {
  uint32_t mine = plat::ProcessToken();
  EXPECT_EQ(plat::ProcessToken(), mine);
  int pipes[2];
  ASSERT_EQ(pipe(pipes), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    uint32_t theirs = plat::ProcessToken();
    ssize_t ignored = write(pipes[1], &theirs, sizeof theirs);
    (void)ignored;
    _exit(0);
  }
  uint32_t theirs = mine;
  ASSERT_EQ(read(pipes[0], &theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));
  waitpid(child, nullptr, 0);
  close(pipes[0]);
  close(pipes[1]);
  EXPECT_NE(theirs, mine);
}

TEST(PlatformProcess, TickCountAdvancesInMilliseconds) {
  uint32_t before = plat::TickCount();
  struct timespec pause = {0, 50 * 1000 * 1000};
  nanosleep(&pause, nullptr);
  uint32_t elapsed = plat::TickCount() - before;  // wrapping difference, as callers take it
  EXPECT_GE(elapsed, 45u);
  EXPECT_LT(elapsed, 60000u);
}

TEST(PlatformProcess, LocalTimeTextIsTwentyFourHourClock) {
  char text[9];
  std::memset(text, '#', sizeof text);
  time_t now = time(nullptr);
  plat::LocalTimeText(text);
  ASSERT_EQ(text[8], 0);
  std::string value(text);
  ASSERT_EQ(value.size(), 8u);
  EXPECT_EQ(value[2], ':');
  EXPECT_EQ(value[5], ':');
  int hours = std::stoi(value.substr(0, 2));
  int minutes = std::stoi(value.substr(3, 2));
  int seconds = std::stoi(value.substr(6, 2));
  EXPECT_LT(hours, 24);
  EXPECT_LT(minutes, 60);
  EXPECT_LT(seconds, 61);
  struct tm parts;
  localtime_r(&now, &parts);
  // Taken a moment apart; only an hour boundary between them can differ.
  if (parts.tm_min != 59 || parts.tm_sec < 59) {
    EXPECT_EQ(hours, parts.tm_hour);
  }
}

}  // namespace
