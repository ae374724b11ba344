/*
 * Gives the Windows tests their common tools: loading the library, converting strings, temporary
 * folders, settings, small text datasets and a second process. Library calls go through the one
 * table gKor, so LoadKorbase must succeed before the string-code, dataset or agent code uses it. A
 * test drives the second process through Agent, which starts this same program with "--agent" and
 * joins it by two pipes. Agent::Ask sends one line and waits for one line back; AgentMain, on the
 * other side, reads the line, makes the call on its own copy of the library and prints the answer.
 */
#include "win_support.h"


#include <cstdio>
#include <cstring>
#include <vector>

namespace wintest {

// Each process has its own: the agent loads the library separately, which is what makes it a true
// second user of a dataset.
KorDll gKor;

bool LoadKorbase() {
  char error[512];
  if (KorDllLoad(&gKor, nullptr, error, sizeof error)) return true;
  std::printf("cannot load the library: %s\n", error);
  return false;
}

void UnloadKorbase() { KorDllUnload(&gKor); }

// ---- Strings ---------------------------------------------------------------

KorStr NewBstr(const std::string &bytes) {
  // The length is passed in bytes, so zero bytes and odd lengths survive and nothing is widened to
  // UTF-16. The caller owns the result and frees it with SysFreeString.
  return SysAllocStringByteLen(bytes.data(), static_cast<UINT>(bytes.size()));
}

std::string BytesOf(KorStr s) {
  // A null BSTR is a valid empty string, so it reads as empty here.
  if (s == nullptr) return std::string();
  return std::string(reinterpret_cast<const char *>(s), SysStringByteLen(s));
}

std::string Bstr::bytes() const { return BytesOf(s_); }

void Bstr::reset(const std::string &bytes) {
  clear();
  s_ = NewBstr(bytes);
}

void Bstr::clear() {
  if (s_ != nullptr) SysFreeString(s_);
  // Without this a second clear, or the reset after it, would free the same string twice.
  s_ = nullptr;
}

std::string CodeName(int16_t code) {
  KorStr name = gKor.KorReturnCode(&code);
  std::string text = BytesOf(name);
  // The library hands over a new string for each call, and it is released here once copied.
  SysFreeString(name);
  return text;
}

// ---- Files and folders -----------------------------------------------------

namespace {

// Works from the bottom up, because RemoveDirectoryA refuses a folder that is not empty. Failures
// are ignored, so a file still open stays behind along with its folder.
void RemoveTree(const std::string &path) {
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((path + "\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      std::string name = found.cFileName;
      // Following these entries would recurse into the same folder without end or climb into its
      // parent.
      if (name == "." || name == "..") continue;
      std::string full = path + "\\" + name;
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        RemoveTree(full);
      } else {
        DeleteFileA(full.c_str());
      }
    } while (FindNextFileA(search, &found));
    // The search handle keeps the folder in use, so it must be closed before the folder can be
    // removed.
    FindClose(search);
  }
  RemoveDirectoryA(path.c_str());
}

}  // namespace

TempFolder::TempFolder() {
  // Together with the process id this makes the name unique: the counter separates folders of one
  // run, the id separates processes running at once.
  static int counter = 0;
  char base[MAX_PATH];
  DWORD length = GetTempPathA(sizeof base, base);
  // GetTempPathA returns 0 on failure and the size it needs when the buffer is too small; both
  // cases fall back to the current folder.
  std::string root = length > 0 && length < sizeof base ? std::string(base, length) : ".\\";
  // The name added below brings its own backslash.
  if (root.back() == '\\') root.pop_back();
  for (;;) {
    char name[64];
    std::snprintf(name, sizeof name, "\\korwin%lu_%d", GetCurrentProcessId(), ++counter);
    path_ = root + name;
    if (CreateDirectoryA(path_.c_str(), nullptr)) break;
    // A folder left by an earlier process with the same id only means trying the next number; any
    // other error would repeat forever, so it ends the loop.
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
}

TempFolder::~TempFolder() { RemoveTree(path_); }

bool FileExists(const std::string &path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string ReadWholeFile(const std::string &path) {
  std::string bytes;
  // Sharing for writing is needed to read a file that the library still has open for update.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return bytes;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  CloseHandle(file);
  return bytes;
}

// ---- Settings ------------------------------------------------------------

Settings::Settings(const std::string &options) {
  // The constructor leaves the library unloaded, so the test must call LoadKorbase itself once the
  // new settings are in place.
  UnloadKorbase();
  char folder[MAX_PATH];
  GetWindowsDirectoryA(folder, sizeof folder);
  path = std::string(folder) + "\\korbase.ini";
  // Callers pass only the lines of the section, each ending in \r\n.
  std::string text = "[Options]\r\n" + options;
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

Settings::~Settings() {
  // The order matters: the file goes while the library is unloaded, so the load that follows runs
  // without these settings.
  UnloadKorbase();
  DeleteFileA(path.c_str());
  LoadKorbase();
}

// ---- Datasets of text records ---------------------------------------------

int16_t CreateTextDataset(const std::string &base, int16_t keyLength) {
  Bstr name(base), defs(kTextDefinitions);
  int16_t groupSize = 1024, groups = 4, options = 0;
  return gKor.KorCreate(&name, &keyLength, &groupSize, &groups, &options, &defs);
}

int16_t OpenDataset(const std::string &base, int16_t mode, KorHandle *handle) {
  Bstr name(base);
  int16_t cache = 0;
  return gKor.KorOpen(&name, &cache, &mode, handle);
}

int16_t PutText(KorHandle *handle, const std::string &key, const std::string &text) {
  Bstr primary(key);
  TextRecord record = {NewBstr(text)};
  int16_t options = PUT_STORE;
  int16_t code = gKor.KorPut(handle, &primary, &record, &options);
  SysFreeString(record.text);
  return code;
}

int16_t GetText(KorHandle *handle, const std::string &key, std::string *text) {
  Bstr value(key), found, primary;
  // Null, so KorGet has no old string to replace. If the get returns none, the caller's text
  // becomes empty.
  TextRecord record = {nullptr};
  int16_t keyNumber = 0, options = GET_FIND | RETURN_STRUCTURE;
  int16_t code = gKor.KorGet(handle, &keyNumber, &options, &value, &found, &primary, &record);
  if (text != nullptr) *text = BytesOf(record.text);
  if (record.text != nullptr) SysFreeString(record.text);
  return code;
}

// ---- Agent processes -------------------------------------------------------

HANDLE StartSelf(const std::string &arguments, HANDLE input, HANDLE output) {
  char self[MAX_PATH];
  if (GetModuleFileNameA(nullptr, self, sizeof self) == 0) return nullptr;
  std::string line = std::string("\"") + self + "\" " + arguments;
  // CreateProcessA takes a writable command line, so the text is copied into a buffer with its own
  // ending zero.
  std::vector<char> commandLine(line.begin(), line.end());
  commandLine.push_back(0);
  STARTUPINFOA startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  // Without handles the child keeps the default streams. With them, errors still go to this
  // process's error stream.
  if (input != nullptr || output != nullptr) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION info;
  // Inheritance is on so that the pipe ends reach the child under the same handle values.
  if (!CreateProcessA(self, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &info)) {
    return nullptr;
  }
  CloseHandle(info.hThread);
  // The caller owns this handle and has to close it.
  return info.hProcess;
}

Agent::Agent() {
  SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE childIn = nullptr, childOut = nullptr;
  if (!CreatePipe(&childIn, &toAgent_, &inherit, 0)) return;
  if (!CreatePipe(&fromAgent_, &childOut, &inherit, 0)) return;
  // Only the agent's ends are inherited.
  SetHandleInformation(toAgent_, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(fromAgent_, HANDLE_FLAG_INHERIT, 0);
  process_ = StartSelf("--agent", childIn, childOut);
  // This process must drop its copies of the agent's ends. While it held childOut, a read from an
  // agent that had died would wait forever instead of failing.
  CloseHandle(childIn);
  CloseHandle(childOut);
}

Agent::~Agent() {
  if (process_ != nullptr) {
    Ask("quit");
    // An agent that hangs is ended after ten seconds, so it cannot keep files open under later
    // tests.
    if (WaitForSingleObject(process_, 10000) != WAIT_OBJECT_0) TerminateProcess(process_, 99);
    CloseHandle(process_);
  }
  if (toAgent_ != nullptr) CloseHandle(toAgent_);
  if (fromAgent_ != nullptr) CloseHandle(fromAgent_);
}

std::string Agent::Ask(const std::string &command) {
  if (process_ == nullptr) return std::string();
  std::string line = command + "\n";
  DWORD written = 0;
  if (!WriteFile(toAgent_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) {
    return std::string();
  }
  std::string answer;
  // Read one byte at a time so that nothing past the newline is taken from the pipe.
  char c;
  DWORD got = 0;
  while (ReadFile(fromAgent_, &c, 1, &got, nullptr) && got == 1 && c != '\n') answer += c;
  // The agent's output is text: its lines end with a carriage return too.
  if (!answer.empty() && answer.back() == '\r') answer.pop_back();
  return answer;
}

int Agent::AskCode(const std::string &command) {
  std::string answer = Ask(command);
  // No answer at all gets a value of its own, apart from the agent's -1 for an unknown command.
  // Otherwise atoi takes the leading number: "0 written-here" gives 0.
  if (answer.empty()) return -1000;
  return std::atoi(answer.c_str());
}

int Agent::Wait() {
  if (process_ == nullptr) return -1;
  // After a timeout process_ is kept, so the destructor can still end the agent.
  if (WaitForSingleObject(process_, 20000) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  CloseHandle(process_);
  // Tells the destructor that there is no process left to ask or close.
  process_ = nullptr;
  return static_cast<int>(code);
}

namespace {

std::vector<std::string> Words(const std::string &line) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && line[at] == ' ') ++at;
    size_t start = at;
    while (at < line.size() && line[at] != ' ') ++at;
    // The test drops the empty word that trailing spaces would give. There is no quoting, so a
    // path with a space splits in two and its command fails the word count in AgentMain.
    if (at > start) words.push_back(line.substr(start, at - start));
  }
  return words;
}

void Answer(const std::string &text) {
  std::printf("%s\n", text.c_str());
  // Output to a pipe is buffered in blocks; without the flush the answer would stay here while Ask
  // waits for it.
  std::fflush(stdout);
}

}  // namespace

int AgentMain() {
  if (!LoadKorbase()) return 2;
  KorHandle handle = 0;
  HANDLE heldFile = INVALID_HANDLE_VALUE;
  char line[1024];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::vector<std::string> w = Words(text);
    // A blank line gets no answer, so Ask must not be given an empty command: it would wait for
    // one.
    if (w.empty()) continue;
    const std::string &verb = w[0];
    if (verb == "open" && w.size() == 3) {
      handle = 0;
      Answer(std::to_string(OpenDataset(w[1], static_cast<int16_t>(std::atoi(w[2].c_str())), &handle)));
    } else if (verb == "close") {
      int16_t code = gKor.KorClose(&handle);
      handle = 0;
      Answer(std::to_string(code));
    } else if (verb == "put" && w.size() == 3) {
      Answer(std::to_string(PutText(&handle, w[1], w[2])));
    } else if (verb == "get" && w.size() == 2) {
      std::string value;
      int16_t code = GetText(&handle, w[1], &value);
      Answer(std::to_string(code) + " " + value);
    } else if (verb == "lock" && w.size() == 2) {
      Bstr key(w[1]);
      Answer(std::to_string(gKor.KorLock(&handle, &key)));
    } else if (verb == "unlock" && w.size() == 2) {
      Bstr key(w[1]);
      Answer(std::to_string(gKor.KorUnlock(&handle, &key)));
    } else if (verb == "kill" && w.size() == 2) {
      Bstr name(w[1]);
      Answer(std::to_string(gKor.KorKill(&name)));
    } else if (verb == "holdbyte" && w.size() == 3) {
      // Locks one byte of a file directly, as another program's map lock.
      heldFile = CreateFileA(w[1].c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
      DWORD offset = static_cast<DWORD>(std::strtoul(w[2].c_str(), nullptr, 10));
      // LockFile does not wait: if the byte is taken it fails at once, and the answer is the
      // Windows error code instead of 0.
      bool locked = heldFile != INVALID_HANDLE_VALUE && LockFile(heldFile, offset, 0, 1, 0);
      Answer(std::to_string(locked ? 0 : static_cast<int>(GetLastError())));
    } else if (verb == "freebyte") {
      // Closing the file also releases the lock on its byte.
      if (heldFile != INVALID_HANDLE_VALUE) CloseHandle(heldFile);
      heldFile = INVALID_HANDLE_VALUE;
      Answer("0");
    } else if (verb == "exit") {
      // Ends with the dataset still open: the library's detach has to
      // write it back and close it.
      Answer("0");
      // Leaves without reaching KorClose or UnloadKorbase, so the library is still loaded when the
      // process ends.
      ExitProcess(0);
    } else if (verb == "quit") {
      if (handle != 0) gKor.KorClose(&handle);
      Answer("0");
      break;
    } else {
      Answer("-1 unknown command");
    }
  }
  // Reached after "quit" and also when the input ends because the other process has gone.
  UnloadKorbase();
  return 0;
}

}  // namespace wintest
