// Two processes on one dataset, under the sharing modes with which the
// system itself opens the files: which opens coexist, changes seen across
// processes, key locks between them, kill refused while the dataset is
// open elsewhere, and the detach that closes what a process left open.
#include "win_support.h"

using namespace wintest;

namespace {

struct SharedDataset {
  TempFolder folder;
  std::string base = folder.File("shared");
  SharedDataset() { CHECK_EQ(CreateTextDataset(base), KOR_OK); }
  std::string OpenCommand(int mode) const { return "open " + base + " " + std::to_string(mode); }
};

}  // namespace

WIN_TEST(OpenModesBetweenTwoProcesses) {
  // allowed[held][mode]: whether this process may open in mode while the
  // agent holds the dataset in held. Readers share; mode 1 shares with
  // nothing; a mode-0 reader and a mode-3 writer exclude each other.
  const bool allowed[4][4] = {
      {true, false, true, false},
      {false, false, false, false},
      {true, false, true, true},
      {false, false, true, true},
  };
  SharedDataset ds;
  for (int held = 0; held < 4; ++held) {
    Agent agent;
    CHECK(agent.started());
    CHECK_EQ(agent.AskCode(ds.OpenCommand(held)), KOR_OK);
    for (int16_t mode = 0; mode < 4; ++mode) {
      std::string note = "held in " + std::to_string(held) + ", opening in " + std::to_string(mode);
      KorHandle h = 0;
      int16_t code = OpenDataset(ds.base, mode, &h);
      if (allowed[held][mode]) {
        CHECK_EQ_NOTE(code, KOR_OK, note);
        CHECK_EQ_NOTE(gKor.KorClose(&h), KOR_OK, note);
      } else {
        CHECK_EQ_NOTE(code == KOR_ACCESS_DENIED || code == KOR_DOS_ERROR, 1,
                      note + ", code " + std::to_string(code));
        CHECK_EQ_NOTE(h, 0, note);
      }
    }
    CHECK_EQ(agent.AskCode("close"), KOR_OK);
  }
}

WIN_TEST(SharedWritersSeeEachOthersRecords) {
  SharedDataset ds;
  Agent agent;
  KorHandle h = 0;
  CHECK_EQ(OpenDataset(ds.base, MODE_SHARED_UPDATE, &h), KOR_OK);
  CHECK_EQ(agent.AskCode(ds.OpenCommand(MODE_SHARED_UPDATE)), KOR_OK);
  CHECK_EQ(agent.AskCode("put FROM-AGENT written-there"), KOR_OK);
  std::string text;
  CHECK_EQ(GetText(&h, "from-agent", &text), KOR_OK);
  CHECK_BYTES(text, "written-there");
  for (int i = 0; i < 30; ++i) CHECK_EQ(PutText(&h, "HERE" + std::to_string(i), "written-here"), KOR_OK);
  CHECK_BYTES(agent.Ask("get HERE29"), "0 written-here");
  CHECK_BYTES(agent.Ask("get HERE0"), "0 written-here");
  CHECK_EQ(agent.AskCode("close"), KOR_OK);
  CHECK_EQ(gKor.KorClose(&h), KOR_OK);
}

WIN_TEST(KeyLocksExcludeAnotherProcess) {
  SharedDataset ds;
  Agent agent;
  KorHandle h = 0;
  CHECK_EQ(OpenDataset(ds.base, MODE_SHARED_UPDATE, &h), KOR_OK);
  CHECK_EQ(agent.AskCode(ds.OpenCommand(MODE_SHARED_UPDATE)), KOR_OK);
  Bstr key("order-17");
  CHECK_EQ(gKor.KorLock(&h, &key), KOR_OK);
  CHECK_EQ(agent.AskCode("lock ORDER-17"), KOR_ACCESS_DENIED);
  CHECK_EQ(agent.AskCode("lock order-18"), KOR_OK);
  CHECK_EQ(gKor.KorUnlock(&h, &key), KOR_OK);
  CHECK_EQ(agent.AskCode("lock ORDER-17"), KOR_OK);
  CHECK_EQ(gKor.KorLock(&h, &key), KOR_ACCESS_DENIED);
  // The agent's locks go with its handle when it closes.
  CHECK_EQ(agent.AskCode("close"), KOR_OK);
  CHECK_EQ(gKor.KorLock(&h, &key), KOR_OK);
  CHECK_EQ(gKor.KorClose(&h), KOR_OK);
}

WIN_TEST(KillIsRefusedWhileAnotherProcessHasTheDatasetOpen) {
  SharedDataset ds;
  Bstr name(ds.base);
  for (int held = 0; held < 4; ++held) {
    Agent agent;
    CHECK_EQ(agent.AskCode(ds.OpenCommand(held)), KOR_OK);
    CHECK_EQ_NOTE(gKor.KorKill(&name) != KOR_OK, 1, "held in " + std::to_string(held));
    CHECK_EQ(FileExists(ds.base + ".krd"), 1);
    CHECK_EQ(agent.AskCode("close"), KOR_OK);
  }
  Agent agent;
  CHECK_EQ(agent.AskCode("kill " + ds.base), KOR_OK);
  CHECK_EQ(FileExists(ds.base + ".krd"), 0);
  CHECK_EQ(FileExists(ds.base + ".krm"), 0);
}

WIN_TEST(DetachWritesBackWhatAnEndingProcessLeftOpen) {
  SharedDataset ds;
  Agent agent;
  CHECK_EQ(agent.AskCode(ds.OpenCommand(MODE_EXCLUSIVE)), KOR_OK);
  for (int i = 0; i < 40; ++i) {
    CHECK_EQ(agent.AskCode("put KEY" + std::to_string(i) + " left-open"), KOR_OK);
  }
  CHECK_EQ(agent.AskCode("exit"), KOR_OK);
  CHECK_EQ(agent.Wait(), 0);
  KorHandle h = 0;
  CHECK_EQ(OpenDataset(ds.base, MODE_EXCLUSIVE, &h), KOR_OK);
  std::string text;
  CHECK_EQ(GetText(&h, "KEY39", &text), KOR_OK);
  CHECK_BYTES(text, "left-open");
  KorDatasetInfo info = {};
  CHECK_EQ(gKor.KorInfo(&h, &info), KOR_OK);
  CHECK_EQ(info.records, 40);
  if (info.definitions != nullptr) SysFreeString(info.definitions);
  CHECK_EQ(gKor.KorClose(&h), KOR_OK);
}

WIN_TEST(MapLockHeldByAnotherProcessMakesWritersWaitThenGiveUp) {
  SharedDataset ds;
  Agent agent;
  KorHandle h = 0;
  // A short ladder so that giving up takes moments: one rung, two retries.
  Settings settings("LockTreeDepth=1\r\nLockRetries=2\r\nTimeDelay=0\r\nMinDelay=1\r\n");
  CHECK(LoadKorbase());
  CHECK_EQ(OpenDataset(ds.base, MODE_SHARED_UPDATE, &h), KOR_OK);
  CHECK_EQ(agent.AskCode("holdbyte " + ds.base + ".krl 0"), 0);
  CHECK_EQ(PutText(&h, "WAITED", "no"), KOR_BUSY);
  KorHandle second = 0;
  CHECK_EQ(OpenDataset(ds.base, MODE_SHARED_READ, &second), KOR_BUSY);
  CHECK_EQ(second, 0);
  // Released by the other process, the map lock is taken at once again.
  CHECK_EQ(agent.AskCode("freebyte"), 0);
  CHECK_EQ(PutText(&h, "WAITED", "yes"), KOR_OK);
  std::string text;
  CHECK_EQ(GetText(&h, "WAITED", &text), KOR_OK);
  CHECK_BYTES(text, "yes");
  CHECK_EQ(gKor.KorClose(&h), KOR_OK);
}
