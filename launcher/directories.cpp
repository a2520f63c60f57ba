#include "launcher/directories.h"

#include <cstdlib>

#include "run/fail.h"
#include "run/run_state.h"
#include "platform/platform.h"
#include "platform/wide_buffer.h"
#include "templates/expand.h"

namespace {

constexpr size_t kKnownDirectoryCapacity = 1024;

wchar_t* known_directories[kKnownDirectoryCapacity];  // heap copies, never freed
size_t known_directory_count = 0;

void remember_copy(const wchar_t* path) {
  if (known_directory_count >= kKnownDirectoryCapacity) return;  // later ones are not remembered
  size_t length = wide_length(path);
  auto* copy = static_cast<wchar_t*>(std::malloc((length + 1) * sizeof(wchar_t)));
  if (copy == nullptr) abort_process();
  for (size_t i = 0; i <= length; ++i) copy[i] = path[i];
  known_directories[known_directory_count++] = copy;
}

}  // namespace

void remember_directory(const wchar_t* path) { remember_copy(path); }

bool ensure_directory(const wchar_t* path) {
  if (known_directory_count == 0) {
    static wchar_t home[kPathCapacity];
    if (!expand_path_template(home, L"{HOME}", kPathCapacity)) fail_template(L"{HOME}");
    remember_copy(home);
  }
  for (size_t i = 0; i < known_directory_count; ++i) {
    if (wide_equal(known_directories[i], path)) return true;
  }
  if (path[0] != L'\0' && path[1] == L':' && path[2] == L'\0') return true;  // a bare drive
  bool exists = create_directory(path);
  if (exists) remember_copy(path);
  return exists;
}

bool ensure_parent_directories(const wchar_t* path) {
  // The climb is a loop over one buffer, not a recursion with a path buffer per level:
  // a deep entry name must not be able to exhaust the stack. It does what the recursive
  // form does: go up until an ancestor exists, then create each level on the way down;
  // the result is the parent's.
  static wide_buffer<kPathCapacity> work;
  static size_t cuts[kPathCapacity];
  work.assign_or_abort(path);
  size_t depth = 0;
  size_t end = work.length;
  bool found_existing = false;
  while (!found_existing) {
    size_t cut = 0;
    for (size_t i = end; i > 1; --i) {  // a '\' in the first position does not count
      if (work.text[i - 1] == L'\\') {
        cut = i - 1;
        break;
      }
    }
    if (cut == 0) break;
    work.text[cut] = L'\0';
    cuts[depth++] = cut;
    found_existing = ensure_directory(work.text);
    end = cut;
  }
  if (depth == 0) return true;
  bool result = true;
  size_t level = found_existing ? depth - 1 : depth;
  while (level > 0) {
    --level;
    if (level + 1 < depth) work.text[cuts[level + 1]] = L'\\';
    result = ensure_directory(work.text);
  }
  return result;
}
