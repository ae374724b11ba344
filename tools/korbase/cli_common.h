// What every command shares: exit statuses, owned library strings, naming
// and explaining return codes, and opening a dataset.
#pragma once

#include <cstdint>
#include <string>

#include "korbase.h"

namespace korcli {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;  // the library refused or an operation failed
constexpr int EXIT_USAGE = 2;   // the command line or an input was malformed

// A String argument that the tool owns.
struct OwnedStr {
  KorStr s = nullptr;
  OwnedStr() = default;
  explicit OwnedStr(const std::string &bytes) { reset(bytes); }
  ~OwnedStr() { KorStrFree(s); }
  OwnedStr(const OwnedStr &) = delete;
  OwnedStr &operator=(const OwnedStr &) = delete;
  void reset(const std::string &bytes);
  std::string bytes() const;
};

// What the tool was doing when a code came back; it picks the advice.
enum class Action { Create, Open, Kill, Read, Write, Notes, Dictionary, Validate, Rebuild };

// The code's name as the library gives it ("KOR_NOT_FOUND",
// "KOR_OTHER_ERROR (345)").
std::string CodeName(int16_t code);
// "KOR_NOT_FOUND (1)", without repeating the number of an unnamed code.
std::string CodeLabel(int16_t code);
// A sentence on what went wrong and what to do, naming the dataset given
// to SetDatasetName where the advice is a command.
std::string Explain(int16_t code, Action action);
void SetDatasetName(const std::string &name);

// The word as the shell reads it back: as it is when it holds nothing the
// shell would change, else in single quotes.
std::string ShellQuoted(const std::string &word);

// Writes "korbase COMMAND: WHAT: LABEL: EXPLANATION" to the error stream
// and returns EXIT_FAILED.
int Fail(const std::string &command, const std::string &what, int16_t code, Action action);
// Writes "korbase COMMAND: MESSAGE" (pointing at the command's help for
// bad usage) and returns the given status.
int Complain(const std::string &command, const std::string &message, int status);

// An open dataset, closed when the object goes.
struct Dataset {
  KorHandle handle = 0;
  std::string name;
  Dataset() = default;
  ~Dataset() { Close(); }
  Dataset(const Dataset &) = delete;
  Dataset &operator=(const Dataset &) = delete;
  int16_t Close();
};

// Fail for a write: a full dataset (KOR_DISK_FULL with the most groups a
// dataset can hold) is told apart from a full disk.
int FailWriting(const std::string &command, const std::string &what, KorHandle handle,
                int16_t code);
// The code and its explanation, as FailWriting gives them.
std::string WriteFailureText(KorHandle handle, int16_t code);

// The most live groups a dataset can have.
constexpr uint32_t MAX_LIVE_GROUPS = 16379;
// The longest primary key, and the most that the key length and the
// longest secondary key may come to together.
constexpr int MAX_KEY_LENGTH = 252;
constexpr uint32_t MAX_KEYS_TOGETHER = 253;

// Closes a dataset that was written to; a failed close (buffers that could
// not be written back) is reported and turns status into EXIT_FAILED.
int CloseAfterWriting(const std::string &command, Dataset &dataset, int status);

// Opens for reading alongside other programs (shared read, or plain read
// where byte locks are not available), or for writing (shared update, or
// exclusive). On failure prints why and returns false.
bool OpenDataset(const std::string &command, const std::string &name, bool write, Dataset &out);
bool OpenDatasetInMode(const std::string &command, const std::string &name, int16_t mode,
                       Dataset &out);

// The information record, with the definitions as a std::string.
struct InfoRecord {
  KorDatasetInfo raw{};
  std::string definitions;
};
int16_t ReadInfo(KorHandle handle, InfoRecord &info);

// Set by SIGINT and SIGTERM once HandleInterrupts has run.
bool Interrupted();
void HandleInterrupts();

}  // namespace korcli
