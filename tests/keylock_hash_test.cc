// The key hash: the lock-file offset a key is locked under.
#include <string>

#include <gtest/gtest.h>

#include "api/open_table.h"
#include "korbase.h"
#include "files/key_lock.h"
#include "lock_fixture.h"

namespace {

using kortest::Str;

int32_t Hash(KorHandle handle, const std::string &key) {
  Str text(key);
  return KorHash(&handle, &text);
}

struct HashCase {
  std::string key;
  int32_t hash;  // with the full 32 bits
  const char *why;
};

// The values were worked out by hand from h = h * 37 + b - 41 over the
// bytes the normalised key leaves in the caller's length.
const HashCase CASES[] = {
    {"", 1000, "empty: raised to the floor"},
    {"A", 1024, "24, raised by 1000"},
    {"ABC", 33807, ""},
    {"abc", 33807, "letters are upper-cased"},
    {" ABC", 1250818, "A B C and the zero byte left behind"},
    {"ABC ", 1250818, "trailing blank: the length still covers it"},
    {"  ABC", 46280292, "A B C, zero, and the C the move left"},
    {"A  B", 1204235, "A blank B and zero"},
    {"a  b", 1204235, ""},
    {"A   B", 44556720, "A blank B zero B"},
    {std::string("AB\0CD", 5), 46191049, "bytes after an embedded zero count"},
    {"\xff", -42, "bytes count as signed"},
    {"CUSTOMER-0001", 1117439491, "wraps past 32 bits"},
    {std::string(255, 'A'), -513757240, "the longest key"},
    {std::string(256, 'A'), 0, "too long"},
};

TEST(KeyHash, HashesOfKeysWithoutADataset) {
  for (const HashCase &c : CASES) {
    EXPECT_EQ(Hash(0, c.key), c.hash) << c.key.size() << " " << c.why;
    // A handle that was never listed hashes the same way.
    EXPECT_EQ(Hash(12345, c.key), c.hash) << c.why;
  }
}

TEST(KeyHash, ShortOffsetsClearTheTopBit) {
  kortest::TempDir dir;
  std::string lockPath = dir.File("set.krl");
  kortest::WriteFileBytes(lockPath, "");
  kortest::HandMadeBlock block(lockPath);
  block->shortLockOffsets = 1;
  KorHandle handle = kor::HandleOf(block.block);
  ASSERT_TRUE(kor::AddOpenDataset(handle));
  for (const HashCase &c : CASES) {
    int32_t expected = c.hash < 0 ? static_cast<int32_t>(static_cast<uint32_t>(c.hash) & 0x7FFFFFFF)
                                  : c.hash;
    EXPECT_EQ(Hash(handle, c.key), expected) << c.why;
  }
  EXPECT_EQ(Hash(handle, "\xff"), 2147483606);
  kor::RemoveOpenDataset(handle);
  EXPECT_EQ(Hash(handle, "\xff"), -42) << "closed: no longer the dataset's cut";
}

TEST(KeyHash, InternalHashTakesAnExplicitOrZeroEndedLength) {
  const uint8_t key[] = {'A', 'B', 'C', 0, 'C', 0};
  EXPECT_EQ(kor::KeyHash(key, 0, kor::LockOffsets::kFull), 33807u) << "0: up to the zero byte";
  EXPECT_EQ(kor::KeyHash(key, 5, kor::LockOffsets::kFull), 46280292u);
  // The cut keeps the low 31 bits.
  const uint8_t high[] = {0xFF, 0};
  EXPECT_EQ(kor::KeyHash(high, 1, kor::LockOffsets::kShort), 2147483606u);
}

TEST(KeyHash, MissingArgumentsHashAsTheEmptyKey) {
  KorHandle handle = 0;
  EXPECT_EQ(KorHash(nullptr, nullptr), 1000);
  EXPECT_EQ(KorHash(&handle, nullptr), 1000);
  KorStr missing = nullptr;
  EXPECT_EQ(KorHash(&handle, &missing), 1000);
}

}  // namespace
