// The lines of a dump: a JSON object per line (JSON Lines), the first one
// describing the dataset, then its notes, its dictionary entries and its
// records. The same objects are what load reads back.
//
//   {"type":"dataset","format":"korbase-dump","version":1,"definitions":...,
//    "keyLength":8,"groupSize":2048,"initialGroups":4,"createOptions":0,"records":3}
//   {"type":"note","name":...,"text":...}
//   {"type":"dict","name":...,"text":...}
//   {"type":"record","key":...,"fields":[...]}   fields in definition order
//   {"type":"record","key":...,"raw":"0A00..."}  bytes that do not follow the
//                                                definitions, in hexadecimal
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "cli_common.h"
#include "definitions.h"

namespace korcli {

constexpr const char *DUMP_FORMAT = "korbase-dump";
constexpr int DUMP_VERSION = 1;

nlohmann::ordered_json DatasetLine(const InfoRecord &info);
nlohmann::ordered_json NamedLine(const char *type, const std::string &name,
                                 const std::string &text);
nlohmann::ordered_json RecordLine(const Definitions &defs, const std::string &key,
                                  const std::string &packed);

// The packed bytes a record line stands for. False with a reason.
bool RecordBytes(const Definitions &defs, const nlohmann::ordered_json &line, std::string &key,
                 std::string &packed, std::string &error);

// One line as text, never failing on the bytes it holds.
std::string LineText(const nlohmann::ordered_json &line);

// Parses one line. False with the parser's reason.
bool ParseLine(const std::string &text, nlohmann::ordered_json &line, std::string &error);

// Keys, note names and dictionary names are cut by the library at a zero
// byte, and the byte 0x01 separates key values in the index: a name or key
// holding either would be stored as something else.
bool UsableName(const std::string &name, const char *what, std::string &error);

}  // namespace korcli
