#include "dump_format.h"

#include "byte_text.h"
#include "record_codec.h"

namespace korcli {

nlohmann::ordered_json DatasetLine(const InfoRecord &info) {
  return nlohmann::ordered_json{{"type", "dataset"},
                                {"format", DUMP_FORMAT},
                                {"version", DUMP_VERSION},
                                {"definitions", BytesToJson(info.definitions)},
                                {"keyLength", info.raw.keyLength},
                                {"groupSize", info.raw.groupSize},
                                {"initialGroups", static_cast<uint16_t>(info.raw.initialGroups)},
                                {"createOptions", info.raw.createOptions},
                                {"records", info.raw.records}};
}

nlohmann::ordered_json NamedLine(const char *type, const std::string &name,
                                 const std::string &text) {
  return nlohmann::ordered_json{
      {"type", type}, {"name", BytesToJson(name)}, {"text", BytesToJson(text)}};
}

nlohmann::ordered_json RecordLine(const Definitions &defs, const std::string &key,
                                  const std::string &packed) {
  nlohmann::ordered_json line{{"type", "record"}, {"key", BytesToJson(key)}};
  std::vector<std::string> pieces;
  if (!SplitRecord(defs.fields, packed, pieces)) {
    line["raw"] = ToHex(packed);
    return line;
  }
  nlohmann::ordered_json fields = nlohmann::ordered_json::array();
  for (size_t i = 0; i < pieces.size(); ++i)
    fields.push_back(FieldToJson(defs.fields[i], pieces[i]));
  line["fields"] = fields;
  return line;
}

bool UsableName(const std::string &name, const char *what, std::string &error) {
  if (name.empty()) {
    error = std::string("the ") + what + " is empty";
    return false;
  }
  if (name.size() > 255) {
    error = std::string("the ") + what + " is longer than 255 bytes";
    return false;
  }
  if (name.find('\0') != std::string::npos) {
    error = std::string("the ") + what + " holds a zero byte";
    return false;
  }
  if (name.find('\x01') != std::string::npos) {
    error = std::string("the ") + what + " holds the byte 0x01";
    return false;
  }
  return true;
}

bool RecordBytes(const Definitions &defs, const nlohmann::ordered_json &line, std::string &key,
                 std::string &packed, std::string &error) {
  if (!line.contains("key")) {
    error = "a record line needs a \"key\"";
    return false;
  }
  std::string why;
  if (!JsonToBytes(line["key"], key, why)) {
    error = "its \"key\": " + why;
    return false;
  }
  if (!UsableName(key, "key", error)) return false;
  bool hasFields = line.contains("fields"), hasRaw = line.contains("raw");
  if (hasFields == hasRaw) {
    error = "a record line needs either \"fields\" or \"raw\"";
    return false;
  }
  if (hasRaw) {
    const nlohmann::ordered_json &raw = line["raw"];
    if (!raw.is_string() || !FromHex(raw.get<std::string>(), packed)) {
      error = "its \"raw\" must be a string of hexadecimal digit pairs";
      return false;
    }
    if (packed.size() > MAX_PACKED) {
      error = "its \"raw\" record is longer than " + std::to_string(MAX_PACKED) + " bytes";
      return false;
    }
    return true;
  }
  const nlohmann::ordered_json &fields = line["fields"];
  if (!fields.is_array()) {
    error = "its \"fields\" must be an array";
    return false;
  }
  if (fields.size() > defs.fields.size()) {
    error = "it has " + std::to_string(fields.size()) + " fields; the definitions describe " +
            std::to_string(defs.fields.size());
    return false;
  }
  std::vector<std::string> pieces(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!FieldFromJson(defs.fields[i], fields[i], pieces[i], why)) {
      error = "field " + std::to_string(i + 1) + " (" + TypeName(defs.fields[i]) + ") " + why;
      return false;
    }
  }
  return JoinRecord(defs.fields, pieces, packed, error);
}

std::string LineText(const nlohmann::ordered_json &line) {
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool ParseLine(const std::string &text, nlohmann::ordered_json &line, std::string &error) {
  // The parser reports its reason (and where) only through an exception.
  try {
    line = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::ordered_json::parse_error &e) {
    std::string what = e.what();
    size_t bracket = what.find("] ");
    error = "not valid JSON: " + (bracket == std::string::npos ? what : what.substr(bracket + 2));
    return false;
  }
  if (!line.is_object()) {
    error = "not a JSON object";
    return false;
  }
  return true;
}

}  // namespace korcli
