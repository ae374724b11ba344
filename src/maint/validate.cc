// KorVal: a read-only walk over every slot of a dataset's data file that
// checks each group and reports, as one line of comma-ended items, the slots
// that cannot be read or that fail the check.
#include <cstdio>
#include <cstring>

#include "api/call_frame.h"
#include "index/group.h"
#include "korbase.h"
#include "lock/pump.h"
#include "store/dataset.h"
#include "store/files.h"
#include "store/lifecycle.h"
#include "store/sync.h"

namespace kor {
namespace {

// Set by KorVal with option -1, typically from a posted message that the
// walk's pump dispatches; cleared whenever a validation ends.
bool gValidationCancel = false;

constexpr uint32_t REPORT_CAPACITY = 65536;
constexpr uint16_t MIN_GROUP_SIZE = 1024;
constexpr uint16_t MAX_GROUP_SIZE = 32768;
constexpr char TRUNCATED_ITEM[] = "-TRUNCATED-,";
// Room kept free for the marker and the two summary items, whose numbers
// have at most 10 digits each.
constexpr uint32_t SUMMARY_RESERVE = sizeof TRUNCATED_ITEM + 2 * 40;

struct Report {
  char *text;
  uint32_t length;
  bool truncated;
};

void AppendRaw(Report *report, const char *item, uint32_t length) {
  if (report->length + length > REPORT_CAPACITY) return;  // cannot happen: reserve kept
  std::memcpy(report->text + report->length, item, length);
  report->length += length;
}

// A full report stops taking items: the marker goes in once, in the room
// kept for it, and only the summary items follow. So no write passes the
// buffer and the report still says that it was cut.
void AppendItem(Report *report, const char *item) {
  if (report->truncated) return;
  uint32_t length = static_cast<uint32_t>(std::strlen(item));
  if (report->length + length > REPORT_CAPACITY - SUMMARY_RESERVE) {
    report->truncated = true;
    AppendRaw(report, TRUNCATED_ITEM, sizeof TRUNCATED_ITEM - 1);
    return;
  }
  AppendRaw(report, item, length);
}

void AppendSummary(Report *report, uint32_t expected, uint32_t found) {
  char item[64];
  std::snprintf(item, sizeof item, "Groups Expected = %u,", expected);
  AppendRaw(report, item, static_cast<uint32_t>(std::strlen(item)));
  std::snprintf(item, sizeof item, "Groups Found    = %u,", found);
  AppendRaw(report, item, static_cast<uint32_t>(std::strlen(item)));
}

void AppendSlotItem(Report *report, const char *format, uint32_t slot) {
  char item[64];
  std::snprintf(item, sizeof item, format, slot);
  AppendItem(report, item);
}

void AppendCheckItem(Report *report, uint32_t slot, uint16_t groupSize, int64_t offset,
                     int16_t code) {
  char item[128];
  std::snprintf(item, sizeof item, "  Pgroup = %5u  Length = %5u, Offset = %9lld  Status = %d,",
                slot, static_cast<unsigned>(groupSize), static_cast<long long>(offset), code);
  AppendItem(report, item);
}

// Reads slot after slot until the data file ends. Every full read raises the
// bound, so the spare slots are walked too. The counters are 32-bit so that
// a data file of more than 65535 slots still ends at its end.
void WalkSlots(DatasetControlBlock *block, Report *report, uint32_t *found) {
  uint16_t groupSize = block->header.groupSize;
  uint32_t bound = block->header.groupCount;
  // The walk reuses the group buffer: whatever open preloaded there is no
  // longer a buffered group.
  block->currentGroup = 0;
  block->groupDirty = 0;
  for (uint32_t k = 1; k <= bound; ++k) {
    if (k % 5 != 0) PumpMessage();
    int64_t offset = static_cast<int64_t>(k - 1) * groupSize;
    if (SeekData(block->dataFile, offset, 0) != offset) {
      AppendSlotItem(report, "Group %u seek error,", k);
    } else {
      int32_t got = ReadData(block->dataFile, block->groupBuffer, groupSize);
      if (got == groupSize) {
        ++*found;
        ++bound;
        int16_t code = CheckGroup(block, block->groupBuffer);
        if (code != 0) AppendCheckItem(report, k, groupSize, offset, code);
      } else if (got == 0) {
        AppendItem(report, "-EOF-,");
        break;
      } else {
        // A short read counts the slot as found; a failed read (-1, or the
        // position lost) does not, but is reported the same way.
        if (got > 0 && got < groupSize) ++*found;
        AppendSlotItem(report, "Group %u read error,", k);
      }
    }
    if (gValidationCancel) break;
  }
}

// Opens the dataset read-only on its own block, walks it and closes it. On
// success *report holds the report (its length in *reportLength), or is
// nullptr when no text was produced.
int16_t ValidateDataset(const char *name, char **reportText, uint32_t *reportLength) {
  *reportText = nullptr;
  *reportLength = 0;
  DatasetControlBlock *block = nullptr;
  // The plain mode, no cache, no OPEN_REQUEST: the mode-0 sharing keeps
  // writers out for the whole walk, so no lock is needed.
  int16_t result = OpenDatasetFiles(name, MODE_READ, 0, &block);
  if (result != 0) {
    gValidationCancel = false;
    return result;
  }
  Report report{static_cast<char *>(plat::MemAlloc(REPORT_CAPACITY, true)), 0, false};
  if (report.text == nullptr) {
    CloseDataset(block);
    gValidationCancel = false;
    return KOR_OUT_OF_MEMORY;
  }
  if (EnsureDatasetReady(block) == nullptr) {
    result = block->lastStatus != 0 ? block->lastStatus : static_cast<int16_t>(KOR_BAD_FILE);
  } else if (block->header.groupSize < MIN_GROUP_SIZE || block->header.groupSize > MAX_GROUP_SIZE) {
    // Open refuses such a header too; the walk relies on it, since every
    // full read must move on through the file.
    result = KOR_BAD_FILE;
  } else {
    uint32_t found = 0;
    WalkSlots(block, &report, &found);
    AppendSummary(&report, block->header.groupCount, found);
  }
  if (report.length == 0) {
    plat::MemFree(report.text);
  } else {
    *reportText = report.text;
    *reportLength = report.length;
  }
  CloseDataset(block);
  gValidationCancel = false;
  return result;
}

}  // namespace
}  // namespace kor

int16_t KOR_API KorVal(KorStr *name, KorStr *report, int16_t *option) {
  using namespace kor;
  if (option != nullptr && *option == -1) {
    gValidationCancel = true;
    return KOR_OK;
  }
  char copied[NAME_BUFFER];
  if (!CopyInput(name, copied, sizeof copied)) return KOR_BAD_PARAMETER_VALUE;
  char *text = nullptr;
  uint32_t length = 0;
  int16_t result = ValidateDataset(copied, &text, &length);
  if (result != 0) {
    if (text != nullptr) plat::MemFree(text);
    return result;
  }
  if (text == nullptr) return KOR_OUT_OF_MEMORY;
  result = SetOutput(report, text, length);
  plat::MemFree(text);
  return result;
}
