#include <cstdio>

#include "driver/velloran.h"

int main() { return RunVelloran(stdout); }
