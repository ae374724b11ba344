// Fuzzes the key-definition text: its measure, its parse into the key
// descriptors (as open does with the note), and the taking of secondary
// keys from an arbitrary packed record by the descriptors it made.
#include <cstring>

#include "fields/key_definitions.h"
#include "fuzz_support.h"
#include "platform/platform.h"
#include "dataset/dataset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  korfuzz::Input in{data, size};
  std::string text = in.Part(300);
  std::string record = in.Rest();
  text = text.substr(0, text.find('\0'));

  uint16_t blank = 0, fields = 0, keys = 0;
  (void)kor::MeasureKeyDefinitions(text.c_str(), static_cast<uint32_t>(text.size()), &blank, &fields,
                             &keys);

  kor::DatasetControlBlock *block = kor::NewDatasetBlock();
  if (block == nullptr) return 0;
  block->self = block;
  if (kor::Ok(kor::ParseKeyDefinitions(block, text.c_str())) && !block->keyTable.empty()) {
    if (record.size() > 65535) record.resize(65535);
    std::string packed(2, '\0');
    kor::Put16(reinterpret_cast<uint8_t *>(packed.data()), static_cast<uint16_t>(record.size()));
    packed += record;
    for (kor::KeyValues target : {kor::KeyValues::kOld, kor::KeyValues::kNew}) {
      (void)kor::ExtractSecondaryKeys(block->keyTable.get(), block->keyCount,
                                reinterpret_cast<const uint8_t *>(packed.data()),
                                block->definitionText, target);
    }
  }
  kor::FreeDatasetBlock(block);
  return 0;
}
