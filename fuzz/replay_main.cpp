// Feeds each file named on the command line (or each file in a folder named there) to the
// fuzz target once, without libFuzzer: the test suite replays the checked-in corpora with
// the host's own compiler. A target finds a fault by crashing or aborting.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int replay_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(data.data(), data.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int failures = 0;
  size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    struct stat info;
    if (stat(argv[i], &info) != 0) {
      std::fprintf(stderr, "no such file or folder: %s\n", argv[i]);
      ++failures;
    } else if (S_ISDIR(info.st_mode)) {
      DIR* folder = opendir(argv[i]);
      for (dirent* e; folder != nullptr && (e = readdir(folder)) != nullptr;) {
        if (e->d_name[0] == '.') continue;
        failures += replay_file(std::string(argv[i]) + "/" + e->d_name);
        ++replayed;
      }
      if (folder != nullptr) closedir(folder);
    } else {
      failures += replay_file(argv[i]);
      ++replayed;
    }
  }
  std::printf("%zu inputs replayed\n", replayed);
  return failures == 0 && replayed > 0 ? 0 : 1;
}
