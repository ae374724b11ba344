// dump --salvage: a dump made from the dataset's files directly, every
// record outside the damaged parts recovered (see salvage.cc).
#pragma once

#include <string>

namespace korcli {

// Writes the dump to output (standard output when empty) and reports what
// it left out on standard error. The exit status: 0 when nothing was left
// out, 1 when something was (or the files could not be read).
int RunSalvage(const std::string &name, const std::string &output);

}  // namespace korcli
