#include <cstdio>

#include "driver/velloran.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif  // _WIN32

int main() {
#ifdef _WIN32
  // Every line already ends in CR LF; text mode would write CR CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
#endif  // _WIN32
  return RunVelloran(stdout);
}
