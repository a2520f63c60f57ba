// What a built executable's descriptor gives the launcher, for the unit tests: fixed
// texts and no payload block (tests point the reader at blocks of their own).
#include "payload/embedded.h"

const unsigned char* embedded_block_data() { return nullptr; }
uint64_t embedded_block_size() { return 0; }

const wchar_t* embedded_text(build_text which) {
  switch (which) {
    case build_text::company:
      return L"Test Company";
    case build_text::product:
      return L"Test Product";
    case build_text::version:
      return L"1.2.10.0";
    case build_text::file_version:
      return L"1.2.10.1";
    case build_text::product_version:
      return L"1.2.10.2";
    case build_text::unpack_template:
    case build_text::cache_identity:
    case build_text::app_id:
    case build_text::unpack_root_variable:
    case build_text::product_title:
    case build_text::first_start_message:
    case build_text::progress_window:
    case build_text::build_identity:
    case build_text::count:
      break;
  }
  return L"";
}
