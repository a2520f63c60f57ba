// How long the ways of checking an unpacked tree against its record take, in one process,
// on a tree like the benchmark's: 5 000 files of 800 to 8 000 bytes in 100 folders
// (package-NN\{src,lib}\module-N.js). Each round times every way once, in turn; the
// medians, quartiles and extremes over the rounds are printed in milliseconds.
//
//   check_ways.exe ROOT [ROUNDS [WAY]]
//
// With WAY (its row's number, from 0) only that way runs, each round printed, the first
// one too. ROOT is made (with the tree) when it holds no tree yet. Build:
//   x86_64-w64-mingw32-g++ -O2 -static -municode bench/check_ways.cpp -o build/check_ways.exe
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr int kFiles = 5000;
constexpr int kPerPackage = 50;

struct entry {
  std::wstring folder;  // below the root: package-NN\src
  std::wstring name;    // module-N.js
  DWORD size;
};

std::vector<entry> entries;
std::vector<std::wstring> folders;  // every folder below the root, parents first
std::wstring root;
volatile unsigned long long sink;  // keeps the work from being optimised away

std::wstring upper(const std::wstring& text) {
  std::wstring out = text;
  for (auto& c : out) c = static_cast<wchar_t>(towupper(c));
  return out;
}

void plan_tree() {
  unsigned long long state = 2026;
  for (int i = 0; i < kFiles; ++i) {
    wchar_t folder[64], name[64];
    swprintf(folder, 64, L"package-%02d\\%ls", i / kPerPackage, i % 2 ? L"lib" : L"src");
    swprintf(name, 64, L"module-%d.js", i);
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    entries.push_back({folder, name, static_cast<DWORD>(800 + (state >> 33) % 7201)});
  }
  for (int p = 0; p < kFiles / kPerPackage; ++p) {
    wchar_t name[32];
    swprintf(name, 32, L"package-%02d", p);
    folders.push_back(name);
    folders.push_back(std::wstring(name) + L"\\src");
    folders.push_back(std::wstring(name) + L"\\lib");
  }
}

bool make_tree() {
  std::wstring done = root + L"\\.complete";
  if (GetFileAttributesW(done.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  CreateDirectoryW(root.c_str(), nullptr);
  for (const auto& f : folders) CreateDirectoryW((root + L"\\" + f).c_str(), nullptr);
  std::vector<char> bytes(8000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i * 7 % 26);
  for (const auto& e : entries) {
    HANDLE file = CreateFileW((root + L"\\" + e.folder + L"\\" + e.name).c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD wrote = 0;
    WriteFile(file, bytes.data(), e.size, &wrote, nullptr);
    CloseHandle(file);
  }
  HANDLE file = CreateFileW(done.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CloseHandle(file);
  return true;
}

// (a) each folder listed once (the root too), names, attributes and sizes read.
unsigned long long list_folders(DWORD flags) {
  unsigned long long seen = 0;
  std::vector<std::wstring> all{L""};
  all.insert(all.end(), folders.begin(), folders.end());
  for (const auto& f : all) {
    std::wstring pattern = root + (f.empty() ? L"" : L"\\" + f) + L"\\*";
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, flags);
    if (search == INVALID_HANDLE_VALUE) continue;
    do {
      seen += found.cFileName[0] + found.dwFileAttributes + found.nFileSizeLow;
      ++seen;
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  return seen;
}

unsigned long long attributes(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 1u << 30;
  return data.dwFileAttributes + data.nFileSizeLow;
}

// (b), (c) one attribute lookup by name per folder and per file; `names` in the case
// given to them.
std::vector<std::wstring> folder_paths, file_paths, folder_paths_upper, file_paths_upper;
unsigned long long look_by_name(const std::vector<std::wstring>& folder_list, const std::vector<std::wstring>& files) {
  unsigned long long seen = 0;
  for (const auto& p : folder_list) seen += attributes(p);
  for (const auto& p : files) seen += attributes(p);
  return seen;
}

// One lookup per level of every entry, as an entry-by-entry check walks it.
unsigned long long look_per_level() {
  unsigned long long seen = 0;
  for (const auto& e : entries) {
    std::wstring path = root;
    size_t start = 0;
    std::wstring rest = e.folder + L"\\" + e.name;
    for (;;) {
      size_t end = rest.find(L'\\', start);
      path += L"\\" + rest.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
      seen += attributes(path);
      if (end == std::wstring::npos) break;
      start = end + 1;
    }
  }
  return seen;
}

// Each file found by its exact name (no wildcard), which tells its spelling on the disk too.
unsigned long long find_each() {
  unsigned long long seen = 0;
  for (const auto& p : file_paths) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW(p.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
      seen += 1u << 30;
      continue;
    }
    seen += found.cFileName[0] + found.dwFileAttributes + found.nFileSizeLow;
    FindClose(search);
  }
  return seen;
}

// (d) each file opened, its information read through the handle, closed.
unsigned long long open_each() {
  unsigned long long seen = 0;
  for (const auto& p : file_paths) {
    HANDLE file = CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      seen += 1u << 30;
      continue;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(file, &info)) seen += info.dwFileAttributes + info.nFileSizeLow;
    CloseHandle(file);
  }
  return seen;
}

double now_ms() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return 1000.0 * static_cast<double>(t.QuadPart) / static_cast<double>(frequency.QuadPart);
}

struct way {
  const char* name;
  unsigned long long (*run)();
  std::vector<double> times;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: check_ways ROOT [ROUNDS [WAY]]\n");
    return 2;
  }
  root = argv[1];
  int rounds = argc > 2 ? _wtoi(argv[2]) : 15;
  plan_tree();
  double made = now_ms();
  if (!make_tree()) {
    std::fprintf(stderr, "cannot make the tree (%lu)\n", GetLastError());
    return 1;
  }
  std::printf("tree ready in %.0f ms; %d rounds\n", now_ms() - made, rounds);
  for (const auto& f : folders) {
    folder_paths.push_back(root + L"\\" + f);
    folder_paths_upper.push_back(root + L"\\" + upper(f));
  }
  for (const auto& e : entries) {
    file_paths.push_back(root + L"\\" + e.folder + L"\\" + e.name);
    file_paths_upper.push_back(root + L"\\" + upper(e.folder) + L"\\" + upper(e.name));
  }
  way ways[] = {
      {"list each folder, large fetch", [] { return list_folders(FIND_FIRST_EX_LARGE_FETCH); }, {}},
      {"list each folder, plain", [] { return list_folders(0); }, {}},
      {"attributes per file + per folder", [] { return look_by_name(folder_paths, file_paths); }, {}},
      {"attributes per level of each entry", [] { return look_per_level(); }, {}},
      {"attributes, names in other case", [] { return look_by_name(folder_paths_upper, file_paths_upper); }, {}},
      {"find each file by its exact name", [] { return find_each(); }, {}},
      {"open + information + close each", [] { return open_each(); }, {}},
  };
  if (argc > 3) {
    // One way alone, from the process's start: its first round (nothing of it cached in
    // this process yet, as in a launcher's start) and the rounds after it.
    int chosen = _wtoi(argv[3]);
    if (chosen < 0 || chosen >= static_cast<int>(sizeof ways / sizeof ways[0])) return 2;
    std::printf("%s:", ways[chosen].name);
    for (int r = 0; r < rounds; ++r) {
      double start = now_ms();
      sink = sink + ways[chosen].run();
      std::printf(" %.1f", now_ms() - start);
    }
    std::printf("\n");
    return 0;
  }
  for (auto& w : ways) sink = sink + w.run();  // one untimed round: the caches warm
  for (int r = 0; r < rounds; ++r) {
    for (auto& w : ways) {
      double start = now_ms();
      sink = sink + w.run();
      w.times.push_back(now_ms() - start);
    }
  }
  std::printf("%-38s %9s %9s %9s %9s %9s\n", "way", "min", "q1", "median", "q3", "max");
  for (auto& w : ways) {
    std::sort(w.times.begin(), w.times.end());
    size_t n = w.times.size();
    std::printf("%-38s %9.1f %9.1f %9.1f %9.1f %9.1f\n", w.name, w.times[0], w.times[n / 4], w.times[n / 2],
                w.times[3 * n / 4], w.times[n - 1]);
  }
  return 0;
}
