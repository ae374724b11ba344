// Key locks between handles and between processes, the held-key table of a
// handle, and keys that share a lock byte.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/open_table.h"
#include "korbase.h"
#include "lock_fixture.h"

namespace {

using kortest::Child;
using kortest::HandMadeBlock;
using kortest::Str;

// A block on the set's lock file, listed in this process's table as an
// open dataset is.
struct ListedBlock {
  HandMadeBlock block;
  KorHandle handle;
  // The block must exist before its handle can be taken and listed. KorLock and KorUnlock refuse a
  // handle that is not in the list.
  explicit ListedBlock(const std::string &lockPath) : block(lockPath) {
    handle = kor::HandleOf(block.block);
    kor::AddOpenDataset(handle);
  }
  // Runs before the block member is destroyed, so the list does not keep a handle whose block is
  // gone.
  ~ListedBlock() { kor::RemoveOpenDataset(handle); }
  int16_t Lock(const std::string &key) {
    Str text(key);
    return KorLock(&handle, &text);
  }
  int16_t Unlock(const std::string &key) {
    Str text(key);
    return KorUnlock(&handle, &text);
  }
};

// The lock-file offset of a key, hashed under handle 0 so that no dataset's shortening of offsets
// applies. It covers the key's full length, trailing blanks included.
uint32_t HashOf(const std::string &key) {
  Str text(key);
  KorHandle none = 0;
  return static_cast<uint32_t>(KorHash(&none, &text));
}

// Each test gets a directory of its own with an empty lock file, so locks of one test cannot be
// met by another. No byte needs to exist in the file to be locked.
class KeyLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    lockPath_ = dir_.File("set.krl");
    kortest::WriteFileBytes(lockPath_, "");
  }
  // Asks about the key's byte in the lock file itself, not about a handle's table, so the tests
  // can check the two against each other.
  std::string Held(const std::string &key) const {
    return kortest::HeldBytes(lockPath_, {HashOf(key)});
  }
  kortest::TempDir dir_;
  std::string lockPath_;
};

TEST_F(KeyLocks, LockTakesTheKeysByteAndUnlockGivesItBack) {
  ListedBlock a(lockPath_);
  EXPECT_EQ(a.Lock("order-17"), KOR_OK);
  // The three spellings of the key in this test are upper-cased before hashing and so meet at one
  // byte.
  EXPECT_EQ(Held("ORDER-17"), "held");
  EXPECT_EQ(a.block->heldKeyCount, 1);
  EXPECT_EQ(a.Unlock("Order-17"), KOR_OK);
  EXPECT_EQ(Held("ORDER-17"), "free");
  EXPECT_EQ(a.block->heldKeyCount, 0);
  EXPECT_EQ(a.Unlock("order-17"), KOR_NOT_FOUND) << "already released";
}

TEST_F(KeyLocks, ARepeatedLockThroughTheSameHandleIsRefused) {
  // Two keys are the same lock when both the normalised text and the caller's length agree. "abc"
  // hashes to 33807, but "abc " also takes in the zero byte left behind and gives 1250818, so a
  // handle can hold both.
  struct Case {
    const char *first;
    const char *second;
    int16_t code;
  };
  const Case cases[] = {
      {"abc", "ABC", KOR_ALREADY_EXISTS},
      {"abc", "aBc", KOR_ALREADY_EXISTS},
      {"abc", "abc", KOR_ALREADY_EXISTS},
      // Same length, same normalised key: the same byte and the same key.
      {"a  b", " a b", KOR_ALREADY_EXISTS},
      {"a  b", "A B ", KOR_ALREADY_EXISTS},
      // The hash covers the caller's length, so these are other bytes.
      {"abc", "abc ", KOR_OK},
      {"a  b", "a b", KOR_OK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.first) + " / " + c.second);
    // Its end gives the byte back, which the next case needs because it may lock the same first
    // key.
    ListedBlock a(lockPath_);
    ASSERT_EQ(a.Lock(c.first), KOR_OK);
    EXPECT_EQ(a.Lock(c.second), c.code);
    EXPECT_EQ(a.block->heldKeyCount, c.code == KOR_OK ? 2 : 1);
  }
}

TEST_F(KeyLocks, TwoHandlesOfOneProcessAreSeparateHolders) {
  ListedBlock a(lockPath_);
  ListedBlock b(lockPath_);
  EXPECT_EQ(a.Lock("key1"), KOR_OK);
  // Refused although both handles belong to one process: a lock belongs to the handle, not to the
  // process.
  EXPECT_EQ(b.Lock("KEY1"), KOR_ACCESS_DENIED);
  EXPECT_EQ(b.block->heldKeyCount, 0) << "a refused lock takes no slot";
  EXPECT_EQ(b.Unlock("key1"), KOR_NOT_FOUND) << "b does not hold it";
  EXPECT_EQ(Held("KEY1"), "held");
  EXPECT_EQ(a.Unlock("key1"), KOR_OK);
  EXPECT_EQ(b.Lock("key1"), KOR_OK);
}

TEST_F(KeyLocks, AKeyLockedByAnotherProcessIsRefused) {
  // A local copy, so that the child's function captures the path by value and not the test object.
  std::string lockPath = lockPath_;
  Child other;
  // The child reports the code of each step and then waits for a line, holding its lock meanwhile.
  // The parent's Receive and Send calls must follow the same order, or both sides wait for each
  // other.
  kortest::StartChild(&other, [lockPath](int in, int out) {
    ListedBlock mine(lockPath);
    kortest::WriteLine(out, std::to_string(mine.Lock("order-17")));
    kortest::ReadLine(in);
    kortest::WriteLine(out, std::to_string(mine.Unlock("order-17")));
    kortest::ReadLine(in);
    kortest::WriteLine(out, std::to_string(mine.Lock("order-17")));
    kortest::ReadLine(in);
  });
  // Waits until the child holds the key; without this the parent could lock first.
  ASSERT_EQ(other.Receive(), "0");
  ListedBlock a(lockPath_);
  EXPECT_EQ(a.Lock("ORDER-17"), KOR_ACCESS_DENIED);
  EXPECT_EQ(a.Lock("order-18"), KOR_OK);
  other.Send("unlock");
  EXPECT_EQ(other.Receive(), "0");
  EXPECT_EQ(a.Lock("ORDER-17"), KOR_OK);
  other.Send("lock again");
  // The roles are reversed: the parent has held the key since the line before the signal.
  EXPECT_EQ(other.Receive(), std::to_string(KOR_ACCESS_DENIED));
  EXPECT_EQ(other.Finish(), 0);
}

TEST_F(KeyLocks, AHandleHoldsAtMostThirtyTwoKeys) {
  ListedBlock a(lockPath_);
  for (int i = 0; i < kor::HELD_KEY_SLOTS; ++i) {
    ASSERT_EQ(a.Lock("K" + std::to_string(i)), KOR_OK) << i;
  }
  EXPECT_EQ(a.Lock("K32"), KOR_NO_ROOM);
  EXPECT_EQ(Held("K32"), "free") << "no byte is taken without a slot";
  // The search for the key comes before the search for a free slot, so a full table still gives
  // the exact answer.
  EXPECT_EQ(a.Lock("k7"), KOR_ALREADY_EXISTS) << "a held key is still recognised";
  EXPECT_EQ(a.Unlock("K7"), KOR_OK);
  // The slot freed in the middle of the table can be used again.
  EXPECT_EQ(a.Lock("K32"), KOR_OK);
  EXPECT_EQ(a.block->heldKeyCount, kor::HELD_KEY_SLOTS);
}

// Two different keys of the same length whose hashes meet.
std::pair<std::string, std::string> KeysSharingAByte() {
  // Upper-case letters and digits are left alone by normalising. Two characters are enough for a
  // meeting: with h = h * 37 + b - 41, "AU" gives 24 * 37 + 44 = 932 and "B0" gives 25 * 37 + 7 =
  // 932.
  const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::vector<std::pair<uint32_t, std::string>> seen;
  for (char x : letters) {
    for (char y : letters) {
      std::string key{x, y};
      uint32_t hash = HashOf(key);
      for (const auto &[otherHash, other] : seen) {
        if (otherHash == hash) return {other, key};
      }
      seen.emplace_back(hash, key);
    }
  }
  // An empty pair says that no two keys met; the caller has to check for it.
  return {};
}

TEST_F(KeyLocks, KeysSharingAByteKeepItUntilTheLastIsReleased) {
  auto [first, second] = KeysSharingAByte();
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(HashOf(first), HashOf(second));
  const bool orders[] = {false, true};
  for (bool reversed : orders) {
    SCOPED_TRACE(reversed ? "released in reverse order" : "released in locking order");
    ListedBlock a(lockPath_);
    ListedBlock b(lockPath_);
    EXPECT_EQ(a.Lock(first), KOR_OK);
    EXPECT_EQ(a.Lock(second), KOR_OK) << "the byte is already this handle's";
    EXPECT_EQ(a.Lock(second), KOR_ALREADY_EXISTS);
    // The handle b holds neither key, so for it the shared byte is simply taken.
    EXPECT_EQ(b.Lock(second), KOR_ACCESS_DENIED);
    const std::string &early = reversed ? second : first;
    const std::string &late = reversed ? first : second;
    EXPECT_EQ(a.Unlock(early), KOR_OK);
    // The byte may be given up only when no other held key of the handle hashes to it, whichever
    // of the two goes first.
    EXPECT_EQ(Held(first), "held") << "the other key still needs it";
    EXPECT_EQ(a.Unlock(late), KOR_OK);
    EXPECT_EQ(Held(first), "free");
    EXPECT_EQ(a.block->heldKeyCount, 0);
  }
}

// Unlocking a key that is not held reports that, even when a held key of
// the handle shares its byte; the byte stays with the held key.
TEST_F(KeyLocks, UnlockOfAKeyNeverLockedIsNotFound) {
  auto [first, second] = KeysSharingAByte();
  ListedBlock a(lockPath_);
  EXPECT_EQ(a.Unlock("never"), KOR_NOT_FOUND);
  ASSERT_EQ(a.Lock(first), KOR_OK);
  // Finding the byte among the held ones is not enough; the key itself has to be compared too.
  EXPECT_EQ(a.Unlock(second), KOR_NOT_FOUND);
  EXPECT_EQ(Held(first), "held");
  EXPECT_EQ(a.Unlock(first), KOR_OK);
  EXPECT_EQ(Held(first), "free");
}

TEST_F(KeyLocks, BadArguments) {
  ListedBlock a(lockPath_);
  KorHandle zero = 0;
  // A number that differs from the listed handle and was not added to the list.
  KorHandle unlisted = a.handle + 8;
  Str key("abc");
  EXPECT_EQ(KorLock(&zero, &key), KOR_BAD_DATASET_NUMBER);
  EXPECT_EQ(KorUnlock(&zero, &key), KOR_BAD_DATASET_NUMBER);
  EXPECT_EQ(KorLock(&unlisted, &key), KOR_BAD_DATASET_NUMBER);
  EXPECT_EQ(KorLock(nullptr, &key), KOR_BAD_DATASET_NUMBER);
  EXPECT_EQ(KorUnlock(nullptr, nullptr), KOR_BAD_DATASET_NUMBER);

  // 255 bytes is the longest key. One more is refused as a bad parameter by both calls, before the
  // question whether it is held.
  EXPECT_EQ(a.Lock(std::string(256, 'k')), KOR_BAD_PARAMETER_VALUE);
  EXPECT_EQ(a.Unlock(std::string(256, 'k')), KOR_BAD_PARAMETER_VALUE);
  EXPECT_EQ(a.Lock(std::string(255, 'k')), KOR_OK);
  EXPECT_EQ(a.Unlock(std::string(255, 'K')), KOR_OK);
  // A missing key is the empty key, locked at byte 1000.
  EXPECT_EQ(KorLock(&a.handle, nullptr), KOR_OK);
  EXPECT_EQ(kortest::HeldBytes(lockPath_, {1000}), "held");
  // The empty text releases what the missing key locked, since both are the same key.
  EXPECT_EQ(a.Unlock(""), KOR_OK);
}

TEST_F(KeyLocks, ADriveWithoutByteLocksRefusesKeyLocks) {
  ListedBlock a(lockPath_);
  a.block->lockSupport = 3;
  EXPECT_EQ(a.Lock("abc"), KOR_DOS_ERROR);
  // The failed lock must not leave a slot behind, so the unlock that follows finds nothing.
  EXPECT_EQ(a.block->heldKeyCount, 0);
  EXPECT_EQ(a.Unlock("abc"), KOR_NOT_FOUND);
}

}  // namespace
