/* A walk-through of the library. */
#include <stdio.h>

#include "korbase.h"

static void show_code(int16_t code) {
  KorStr name = KorReturnCode(&code);
  printf("  %5d  %.*s\n", code, (int)KorStrLen(name), name);
  KorStrFree(name);
}

int main(void) {
  static const int16_t codes[] = {0, 1, 4, 7, 13, 19, 22, 345, -1};
  printf("Return codes and their names:\n");
  for (size_t i = 0; i < sizeof codes / sizeof codes[0]; ++i) show_code(codes[i]);
  return 0;
}
