#include "platform/platform.h"

namespace platform::wsa {

const char* ErrorName(int code) {
  switch (code) {
#define VELLORAN_WSA_ERROR_NAME_CASE(name, number, text) \
  case number:                                           \
    return #name;
    VELLORAN_WSA_ERRORS(VELLORAN_WSA_ERROR_NAME_CASE)
#undef VELLORAN_WSA_ERROR_NAME_CASE
    default:
      return nullptr;
  }
}

const char* ErrorText(int code) {
  switch (code) {
#define VELLORAN_WSA_ERROR_TEXT_CASE(name, number, text) \
  case number:                                           \
    return text;
    VELLORAN_WSA_ERRORS(VELLORAN_WSA_ERROR_TEXT_CASE)
#undef VELLORAN_WSA_ERROR_TEXT_CASE
    default:
      return nullptr;
  }
}

}  // namespace platform::wsa
