// The unpack-template parser the builder checks `--unpack-template` with (UTF-16LE input).
// A template it accepts names one absolute place: a share in it names a server and a share;
// one without variables is at most 1024 characters (with variables the limit holds for
// their longest values, which the rule itself works out).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "builder/pack/unpack_template.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string path_template;
  for (size_t i = 0; i + 1 < size; i += 2) path_template += static_cast<char16_t>(data[i] | data[i + 1] << 8);
  const std::map<std::string, std::u16string> texts = {
      {"COMPANY", u"Me"}, {"PRODUCT", u"App"}, {"VERSION", u"1.0"}, {"FILE_VERSION", u"1.0.0.0"},
      {"PRODUCT_VERSION", u""}};
  std::string problem = onefile::unpack_template_problem(path_template, texts);
  onefile::unpack_template_is_cached(path_template);
  if (problem.empty()) {
    if (path_template.size() > 1024 && path_template.find(u'{') == std::u16string::npos) abort();
    if (path_template.rfind(u"\\\\", 0) == 0 && path_template.find(u'\\', 2) == std::u16string::npos) abort();
  }
  return 0;
}
