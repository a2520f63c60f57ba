// What the builder's generated object defines for a real executable, for the unit tests:
// fixed texts and an empty payload block (tests point the reader at blocks of their own).
#include <cstdint>

#include "payload/embedded.h"
#include "resources/build_info.h"

extern "C" {
const wchar_t onefile_company_name[] = L"Test Company";
const wchar_t onefile_product_name[] = L"Test Product";
const wchar_t onefile_version[] = L"1.2.10.0";
const wchar_t onefile_file_version[] = L"1.2.10.1";
const wchar_t onefile_product_version[] = L"1.2.10.2";
const unsigned char onefile_payload_block[1] = {0};
const uint64_t onefile_payload_block_size = 0;
}
