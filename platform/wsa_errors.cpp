/*
 * Turns a socket error code into its symbolic name through a switch generated from the shared
 * list; unlisted codes give null.
 */
#include "platform/platform.h"

namespace platform::wsa {

const char* ErrorName(int code) {
  switch (code) {
#define VELLORAN_WSA_ERROR_NAME_CASE(name, number) \
  case number:                                     \
    return #name;
    VELLORAN_WSA_ERRORS(VELLORAN_WSA_ERROR_NAME_CASE)
#undef VELLORAN_WSA_ERROR_NAME_CASE
    default:
      return nullptr;
  }
}

}  // namespace platform::wsa
