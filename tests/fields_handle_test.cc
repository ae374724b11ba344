// Field store and fetch with an open dataset's definitions: the handle must
// be listed, its definitions must not be repeated, and an empty record
// starts as the dataset's blank record. The dataset here is a hand-made
// control block listed in the open-dataset table.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "api/open_table.h"
#include "fields_support.h"
#include "dataset/dataset.h"

namespace {

using namespace fieldtest;

// A control block with only the fields the field exports read.
struct ListedDataset {
  std::unique_ptr<kor::DatasetControlBlock> block;
  KorHandle handle;

  ListedDataset(const char *definitions, uint16_t blankSize)
      : block(new kor::DatasetControlBlock{}) {
    block->self = block.get();
    std::strncpy(block->definitionText, definitions, sizeof block->definitionText - 1);
    block->definitionLength = static_cast<uint16_t>(std::strlen(block->definitionText));
    block->blankRecordSize = blankSize;
    handle = kor::HandleOf(block.get());
    listed = kor::AddOpenDataset(handle);
  }
  ~ListedDataset() {
    if (listed) kor::RemoveOpenDataset(handle);
  }
  void Unlist() {
    kor::RemoveOpenDataset(handle);
    listed = false;
  }
  bool listed = false;
};

TEST(FieldsThroughAHandle, StoreAndFetchWithTheDatasetDefinitions) {
  ListedDataset dataset("%$&", 8);
  ASSERT_TRUE(dataset.listed);
  Call call{dataset.handle, ""};
  kortest::Str record("");
  int32_t amount = 0x01020304;
  ASSERT_EQ(Store(call, record, 3, "&", &amount), KOR_OK);
  EXPECT_EQ(record.bytes(), Bytes({0, 0, 0, 0, 4, 3, 2, 1}));
  ASSERT_EQ(StoreText(call, record, 2, "Smith"), KOR_OK);
  EXPECT_EQ(record.bytes().size(), 13u);
  std::string name;
  ASSERT_EQ(FetchText(call, record, 2, &name), KOR_OK);
  EXPECT_EQ(name, "Smith");
  int32_t back = 0;
  ASSERT_EQ(Fetch(call, record, 3, "&", &back), KOR_OK);
  EXPECT_EQ(back, 0x01020304);
}

TEST(FieldsThroughAHandle, BlankRecordIsTheDatasetsBlankSize) {
  // The size comes from the dataset, not from measuring its text again.
  ListedDataset dataset("R2%", 6);
  ASSERT_TRUE(dataset.listed);
  kortest::Str record;
  int16_t value = 3;
  ASSERT_EQ(Store(Call{dataset.handle, ""}, record, 2, "%", &value), KOR_OK);
  EXPECT_EQ(record.bytes(), Bytes({0, 0, 3, 0, 0, 0}));
}

TEST(FieldsThroughAHandle, SourcesAndHandlesRefused) {
  ListedDataset dataset("%$&", 8);
  ASSERT_TRUE(dataset.listed);
  const std::string stored = Bytes({1, 0, 0, 0, 0, 0, 0, 0});
  int16_t id = -1;
  {
    // A handle and definitions together.
    kortest::Str record(stored);
    EXPECT_EQ(Store(Call{dataset.handle, "%$&"}, record, 1, "%", &id), KOR_BAD_PARAMETER_VALUE);
    EXPECT_EQ(Fetch(Call{dataset.handle, "%"}, record, 1, "%", &id), KOR_BAD_PARAMETER_VALUE);
    EXPECT_EQ(record.bytes(), stored);
    EXPECT_EQ(id, -1);
  }
  {
    // A block that was never listed.
    kor::DatasetControlBlock other{};
    KorHandle unlisted = kor::HandleOf(&other);
    kortest::Str record(stored);
    EXPECT_EQ(Store(Call{unlisted, ""}, record, 1, "%", &id), KOR_BAD_DATASET_NUMBER);
    EXPECT_EQ(Fetch(Call{unlisted, ""}, record, 1, "%", &id), KOR_BAD_DATASET_NUMBER);
    EXPECT_EQ(record.bytes(), stored);
  }
  {
    // A handle no longer listed: an empty record is not made blank either.
    dataset.Unlist();
    kortest::Str record("");
    EXPECT_EQ(Store(Call{dataset.handle, ""}, record, 1, "%", &id), KOR_BAD_DATASET_NUMBER);
    EXPECT_EQ(record.bytes(), "");
    EXPECT_EQ(Fetch(Call{dataset.handle, ""}, record, 1, "%", &id), KOR_BAD_DATASET_NUMBER);
    EXPECT_EQ(id, -1);
  }
}

}  // namespace
