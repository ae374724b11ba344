// Shared pieces of the tests: temporary folders, String arguments, and
// starting helper programs as separate processes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "korbase.h"

namespace kortest {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string File(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// An owned String argument (a counted byte string).
class Str {
 public:
  Str() = default;
  explicit Str(const std::string &bytes);
  Str(const char *bytes);  // NOLINT: convenient in tests
  ~Str();
  Str(const Str &) = delete;
  Str &operator=(const Str &) = delete;
  KorStr *operator&() { return &s_; }
  KorStr get() const { return s_; }
  std::string bytes() const;  // the contents ("" for a missing string)
  bool missing() const { return s_ == nullptr; }
  void reset(const std::string &bytes);

 private:
  KorStr s_ = nullptr;
};

std::string ReadFileBytes(const std::string &path);
void WriteFileBytes(const std::string &path, const std::string &bytes);
int64_t FileSize(const std::string &path);  // -1 when absent
bool FileExists(const std::string &path);

// The path of a helper program built with the tests.
std::string HelperPath(const std::string &name);
// Runs a program with arguments, waits for it and returns its exit status
// (or 128 + signal). Its standard output is returned through output.
int RunProgram(const std::vector<std::string> &argv, std::string *output = nullptr);

}  // namespace kortest
