// The maintenance exports: checking and rebuilding a closed dataset.
#include "korbase.h"
#include "repair/repair.h"

int16_t KOR_API KorFix(KorStr *name, int16_t *mode) { return kor::Code(kor::RunFix(name, mode)); }

int16_t KOR_API KorVal(KorStr *name, KorStr *report, int16_t *option) {
  return kor::Code(kor::RunVal(name, report, option));
}
