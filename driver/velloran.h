#ifndef VELLORAN_DRIVER_VELLORAN_H
#define VELLORAN_DRIVER_VELLORAN_H

#include <cstdio>

#include "echo/echo_channel.h"

// The whole program: banner, start-up, the probes against host, teardown. Everything is
// written to out, each fragment flushed as soon as it is written. The exit status is 0 on
// every path.
int RunVelloran(std::FILE* out, const char* host = TargetHost);

#endif  // VELLORAN_DRIVER_VELLORAN_H
