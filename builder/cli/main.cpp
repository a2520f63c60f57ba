#include <unistd.h>

#include <iostream>

#include "builder/cli/cli.h"
#include "builder/base/interrupt.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>

#include "builder/base/utf.h"
#endif

namespace {

int run(const std::vector<std::string>& args) {
  onefile::catch_interrupts();
  int code = onefile::run_cli(args, std::cout, std::cerr,
                              isatty(STDERR_FILENO) != 0 ? onefile::progress_delay(onefile::kProgressDelay)
                                                         : std::nullopt);
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "onefile-pack: cannot write to standard output\n";
    return 1;
  }
  return code;
}

}  // namespace

#if defined(_WIN32)
// Arguments arrive as UTF-16 and go on as UTF-8, the builder's encoding on every system;
// output is written byte for byte (UTF-8, '\n'), as on Linux.
int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::optional<std::string> arg =
        onefile::utf16_to_utf8(std::u16string(reinterpret_cast<const char16_t*>(argv[i])));
    if (!arg) {
      std::cerr << "onefile-pack: argument " << i << " is not valid UTF-16\n";
      return 2;
    }
    args.push_back(*arg);
  }
  return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
