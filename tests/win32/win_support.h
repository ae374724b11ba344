// Shared pieces of the Windows tests: the loaded DLL, owned BSTR arguments,
// temporary folders, and agent processes that hold datasets of their own.
#pragma once

#include <cstdint>
#include <string>

#include "kor_dll.h"
#include "win_check.h"

namespace wintest {

// The DLL every test calls through (loaded by main, reloaded by the tests
// that change the settings read at attach).
extern KorDll gKor;
bool LoadKorbase();  // false (and a message) when it cannot be loaded
void UnloadKorbase();

// An owned String argument: a BSTR used as a byte string, passed by
// reference as a Visual Basic program passes its String variables.
class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(const std::string &bytes) { reset(bytes); }
  Bstr(const char *text) : Bstr(std::string(text)) {}  // NOLINT: convenient in tests
  ~Bstr() { clear(); }
  Bstr(const Bstr &) = delete;
  Bstr &operator=(const Bstr &) = delete;
  KorStr *operator&() { return &s_; }
  KorStr get() const { return s_; }
  std::string bytes() const;
  bool missing() const { return s_ == nullptr; }
  void reset(const std::string &bytes);
  void clear();

 private:
  KorStr s_ = nullptr;
};

std::string BytesOf(KorStr s);  // "" for a missing string
KorStr NewBstr(const std::string &bytes);

// The name a return code has.
std::string CodeName(int16_t code);

// A fresh folder under the temporary folder, removed with its contents.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder &) = delete;
  TempFolder &operator=(const TempFolder &) = delete;
  const std::string &path() const { return path_; }
  std::string File(const std::string &name) const { return path_ + "\\" + name; }

 private:
  std::string path_;
};

bool FileExists(const std::string &path);
std::string ReadWholeFile(const std::string &path);

// A second process (this program started again as an agent) that opens
// datasets and answers one line per command: "open PATH MODE", "close",
// "put KEY TEXT", "get KEY", "lock KEY", "unlock KEY", "kill PATH",
// "holdbyte PATH OFFSET" and "freebyte" (a byte lock taken on a file
// directly), "exit" (ends the process with the dataset still open), "quit".
class Agent {
 public:
  Agent();
  ~Agent();
  Agent(const Agent &) = delete;
  Agent &operator=(const Agent &) = delete;
  bool started() const { return process_ != nullptr; }
  std::string Ask(const std::string &command);  // the answer line, "" when the agent is gone
  int AskCode(const std::string &command);      // the code at the start of the answer
  // Waits for the agent to end; its exit code, or -1.
  int Wait();

 private:
  HANDLE process_ = nullptr;
  HANDLE toAgent_ = nullptr;
  HANDLE fromAgent_ = nullptr;
};

// Starts this program again with the given arguments; the process handle,
// or nullptr.
HANDLE StartSelf(const std::string &arguments, HANDLE input, HANDLE output);

// korbase.ini in the Windows folder for the life of the object; the library
// is loaded again on either side, so that its attach reads the settings.
struct Settings {
  std::string path;
  explicit Settings(const std::string &options);
  ~Settings();
};

// The agent's side (main runs it for "--agent").
int AgentMain();

// The record of the datasets the sharing tests create: one String field.
constexpr const char *kTextDefinitions = "$";
struct TextRecord {
  KorStr text;
};

// Creates a dataset with the text definitions; the code of KorCreate.
int16_t CreateTextDataset(const std::string &base, int16_t keyLength = 10);
int16_t OpenDataset(const std::string &base, int16_t mode, KorHandle *handle);
int16_t PutText(KorHandle *handle, const std::string &key, const std::string &text);
// The text stored under key, through *text; the code of KorGet.
int16_t GetText(KorHandle *handle, const std::string &key, std::string *text);

}  // namespace wintest
