#include "notes_dict.h"

#include <map>
#include <set>

#include "byte_text.h"
#include "cli_common.h"

namespace korcli {
namespace {

// Stored note names are normalised: no space at either end, none doubled.
bool LooksNormalised(const std::string &name) {
  if (name.empty() || name.front() == ' ' || name.back() == ' ') return false;
  return name.find("  ") == std::string::npos;
}

std::string Folded(const std::string &text) {
  std::string out = text;
  for (char &c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

struct Splitter {
  const std::vector<std::string> &pieces;
  bool (*exists)(void *, const std::string &);
  void *context;
  std::map<std::string, bool> known;
  std::set<std::string> used;
  std::vector<std::string> names;

  bool Exists(const std::string &name) {
    auto it = known.find(name);
    if (it != known.end()) return it->second;
    bool found = exists(context, name);
    known[name] = found;
    return found;
  }

  bool From(size_t i) {
    if (i == pieces.size()) return true;
    std::string candidate;
    for (size_t j = i; j < pieces.size(); ++j) {
      if (j > i) candidate += ',';
      candidate += pieces[j];
      if (candidate.size() > 255) return false;
      if (!LooksNormalised(candidate) || used.count(Folded(candidate)) != 0) continue;
      if (!Exists(candidate)) continue;
      used.insert(Folded(candidate));
      names.push_back(candidate);
      if (From(j + 1)) return true;
      names.pop_back();
      used.erase(Folded(candidate));
    }
    return false;
  }
};

bool NoteExists(void *context, const std::string &name) {
  KorHandle handle = *static_cast<KorHandle *>(context);
  std::string text;
  return ReadOneNote(handle, name, text) == KOR_OK;
}

}  // namespace

std::vector<std::string> SplitNoteList(const std::string &list,
                                       bool (*exists)(void *context, const std::string &name),
                                       void *context) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    pieces.push_back(
        list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  Splitter splitter{pieces, exists, context, {}, {}, {}};
  if (splitter.From(0)) return splitter.names;
  return pieces;  // no consistent split: the plain one is the best guess
}

int16_t ReadOneNote(KorHandle handle, const std::string &name, std::string &text) {
  OwnedStr arg(name), out;
  int16_t code = KorReadNote(&handle, &arg.s, &out.s);
  if (code == KOR_OK) text = out.bytes();
  return code;
}

int16_t ReadAllNotes(KorHandle handle, std::vector<NamedText> &notes) {
  notes.clear();
  std::string list;
  int16_t code = ReadOneNote(handle, "", list);
  if (code == KOR_NOT_FOUND) return KOR_OK;  // no notes at all
  if (code != KOR_OK) return code;
  for (const std::string &name : SplitNoteList(list, NoteExists, &handle)) {
    std::string text;
    code = ReadOneNote(handle, name, text);
    if (code != KOR_OK) return code;
    notes.emplace_back(name, text);
  }
  return KOR_OK;
}

int16_t ReadOneDict(KorHandle handle, const std::string &name, std::string &text) {
  OwnedStr arg(name), out;
  int16_t options = 0;
  int16_t code = KorReadDict(&handle, &arg.s, &out.s, &options);
  if (code == KOR_OK) text = out.bytes();
  return code;
}

int16_t ReadAllDict(KorHandle handle, bool namesOnly, std::vector<NamedText> &entries) {
  entries.clear();
  int16_t code = KorSetDictBof(&handle);
  if (code != KOR_OK) return code;
  int16_t options = static_cast<int16_t>(DICT_NEXT | (namesOnly ? DICT_NAMES_ONLY : 0));
  for (;;) {
    OwnedStr name, text;
    code = KorReadDict(&handle, &name.s, &text.s, &options);
    if (code == KOR_NOT_FOUND) return KOR_OK;
    if (code != KOR_OK) return code;
    entries.emplace_back(name.bytes(), text.bytes());
  }
}

}  // namespace korcli
