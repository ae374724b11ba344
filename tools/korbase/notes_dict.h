// Notes and dictionary entries of an open dataset, read as wholes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "korbase.h"

namespace korcli {

using NamedText = std::pair<std::string, std::string>;

// The notes in stored order, names and texts.
int16_t ReadAllNotes(KorHandle handle, std::vector<NamedText> &notes);
int16_t ReadOneNote(KorHandle handle, const std::string &name, std::string &text);

// The dictionary in name order; with namesOnly the texts stay empty.
int16_t ReadAllDict(KorHandle handle, bool namesOnly, std::vector<NamedText> &entries);
int16_t ReadOneDict(KorHandle handle, const std::string &name, std::string &text);

// Splits the library's comma-separated list of note names into the names.
// A name may itself hold commas, so a piece joins the next ones until the
// joined text is a stored note (exists tells); the first split in which
// every part is a distinct stored name is taken.
std::vector<std::string> SplitNoteList(const std::string &list,
                                       bool (*exists)(void *context, const std::string &name),
                                       void *context);

}  // namespace korcli
