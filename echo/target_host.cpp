/*
 * Fixes the target host at compile time, through a build macro.
 */
#include "echo/echo_channel.h"

#ifndef VELLORAN_TARGET_HOST
#error "the build names the target host in VELLORAN_TARGET_HOST"
#endif

const char* const TargetHost = VELLORAN_TARGET_HOST;
