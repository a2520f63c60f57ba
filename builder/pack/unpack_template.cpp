#include "builder/pack/unpack_template.h"

#include "payload/content_hash.h"

#include <cstdint>
#include <cstdio>

#include "payload/cache_format.h"
#include "payload/content_hash.h"
#include "payload/entry_name.h"
#include "builder/pack/names.h"
#include "builder/base/sha256.h"
#include "builder/base/utf.h"

namespace onefile {
namespace {

// What a template's expansion may take besides the folder it starts with, leaving room in
// the launcher's 4096-unit paths for that folder, the build's identity and entry names.
constexpr size_t kLongestTemplate = 1024;
constexpr size_t kLongestRootVariable = 64;

enum class kind { folder, per_run, program, text, unknown };

struct variable {
  const char* name;
  kind what;
};

constexpr variable kVariables[] = {
    {"TEMP", kind::folder},          {"HOME", kind::folder},     {"CACHE_DIR", kind::folder},
    {"PID", kind::per_run},          {"TIME", kind::per_run},    {"TIME_US", kind::per_run},
    {"RANDOM", kind::per_run},       {"PROGRAM", kind::program}, {"PROGRAM_BASE", kind::program},
    {"PROGRAM_DIR", kind::folder},  {"COMPANY", kind::text},    {"PRODUCT", kind::text},
    {"VERSION", kind::text},         {"FILE_VERSION", kind::text}, {"PRODUCT_VERSION", kind::text},
};

// Upper-cased the way the launcher compares names (ASCII letters only).
std::string upper_ascii(std::u16string_view name) {
  std::string out;
  for (char16_t c : name) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    out += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return out;
}

kind kind_of(std::u16string_view name, std::string* upper) {
  *upper = upper_ascii(name);
  for (const variable& v : kVariables) {
    if (*upper == v.name) return v.what;
  }
  return kind::unknown;
}

std::u16string hex128(const std::array<uint8_t, 32>& digest);

bool is_drive_root(std::u16string_view t) {
  return t.size() >= 3 && ((t[0] >= u'A' && t[0] <= u'Z') || (t[0] >= u'a' && t[0] <= u'z')) && t[1] == u':' &&
         t[2] == u'\\';
}

}  // namespace

std::string unpack_template_problem(std::u16string_view path_template,
                                    const std::map<std::string, std::u16string>& texts) {
  if (path_template.empty()) return "the unpack template is empty";
  // The template with every variable replaced: texts by their values, per-run values by
  // a stand-in of safe characters, a starting folder by nothing (it is absolute).
  std::u16string expanded;
  bool starts_with_folder = false;
  size_t first_per_run = std::u16string::npos;  // where the first per-run stand-in begins in `expanded`
  for (size_t i = 0; i < path_template.size(); ++i) {
    char16_t c = path_template[i];
    if (c == u'}') return "a '}' in the unpack template closes no variable";
    if (c != u'{') {
      expanded += c;
      continue;
    }
    size_t end = path_template.find_first_of(u"{}", i + 1);
    if (end == std::u16string_view::npos || path_template[end] == u'{') {
      return "a '{' in the unpack template opens a variable that is never closed";
    }
    std::u16string_view name = path_template.substr(i + 1, end - i - 1);
    std::string upper;
    switch (kind_of(name, &upper)) {
      case kind::unknown:
        return "the unpack template names an unknown variable {" + printable(name) + "}";
      case kind::program:
        return "{" + upper + "} cannot be used in the unpack template: the launcher's two processes are started "
               "by different spellings of the program and would expand it to different directories";
      case kind::folder:
        if (i != 0) return "{" + upper + "} can only begin the unpack template";
        starts_with_folder = true;
        break;
      case kind::per_run:
        // Its longest value, so that the length check below holds for every run: a process
        // id of 10 digits, {TIME} of 19, {TIME_US} of 6, {RANDOM} of 11 characters.
        if (first_per_run == std::u16string::npos) first_per_run = expanded.size();
        expanded += upper == "PID"       ? u"4294967295"
                    : upper == "TIME"    ? u"9223372036854775807"
                    : upper == "TIME_US" ? u"999999"
                                         : u"AAAAAAAAAAA";
        break;
      case kind::text: {
        auto value = texts.find(upper);
        if (value == texts.end() || value->second.empty()) {
          return "the unpack template names {" + upper + "}, which is empty for this build";
        }
        expanded += value->second;
        break;
      }
    }
    i = end;
  }

  // A cache's root holds the folders a start sweeps: a folder shared with everything
  // else (the temporary folder, the profile, a drive, a share) is never one.
  const bool cached = unpack_template_is_cached(path_template);
  const std::string bare_root =
      "a cache needs a folder of its own: the unpack template names no per-run value, so its expansion is the "
      "cache root, and a start removes old builds' folders there; add a level such as \\{COMPANY}\\{PRODUCT}";
  std::u16string_view rest = expanded;
  size_t root_levels = 0;  // the levels that still name a shared place (a share's server and name)
  if (starts_with_folder) {
    if (rest.empty()) return cached ? bare_root : "";
    if (rest[0] != u'\\') return "the unpack template must go on with '\\' after its starting folder";
    rest.remove_prefix(1);
  } else if (is_drive_root(rest)) {
    if (cached && rest.size() == 3) return bare_root;
    rest.remove_prefix(3);
  } else if (rest.size() > 2 && rest[0] == u'\\' && rest[1] == u'\\') {
    rest.remove_prefix(2);  // \\server\share\...: the server and share are levels as well
    // A server alone is no place to write to: Windows opens nothing by "\\server".
    if (rest.find(u'\\') == std::u16string_view::npos) {
      return "the unpack template names a server without a share: begin it with \\\\server\\share\\";
    }
    root_levels = 2;
  } else {
    return "the unpack template must name an absolute place: begin it with {TEMP}, {CACHE_DIR}, {HOME}, "
           "{PROGRAM_DIR}, a drive such as C:\\ or a share such as \\\\server\\share\\";
  }
  if (expanded.size() > kLongestTemplate) return "the unpack template is longer than 1024 characters";
  size_t start = 0;
  size_t levels = 0;
  for (;;) {
    size_t end = rest.find(u'\\', start);
    std::u16string_view level = rest.substr(start, end == std::u16string_view::npos ? end : end - start);
    std::string problem = component_problem(level);
    if (!problem.empty()) return "the unpack template's level '" + printable(level) + "' is not usable: " + problem;
    ++levels;
    if (end == std::u16string_view::npos) break;
    start = end + 1;
  }
  // A run makes every missing level of its directory but removes only the last one, and a
  // start sweeps dead runs' directories only beside its own: a level above the last that
  // differs per run would be left behind by every run. (A text may hold '\', so the
  // levels are those of the expansion; a stand-in holds none.)
  if (!cached && first_per_run < expanded.rfind(u'\\')) {
    return "the unpack template's per-run values ({PID}, {TIME}, {TIME_US}, {RANDOM}) must be in its last level "
           "(a run removes only that directory, and would leave the levels above it behind), as in "
           "{TEMP}\\app_{PID}_bin or {TEMP}\\bin\\app_{PID}";
  }
  return cached && levels <= root_levels ? bare_root : "";
}

std::u16string path_safe_text(std::u16string_view text) {
  std::u16string out;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(u'\\', start);
    std::u16string_view given = text.substr(start, end == std::u16string_view::npos ? end : end - start);
    std::u16string level;
    for (char16_t c : given) {
      bool refused = c < 0x20 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'/' || c == u'|' ||
                     c == u'?' || c == u'*';
      level += refused ? u'_' : c;
    }
    for (bool prefixed = false;;) {
      while (!level.empty() && (level.back() == u'.' || level.back() == u' ')) level.pop_back();
      if (level.size() > kNameComponentCapacity) {
        size_t cut = kNameComponentCapacity;
        if (level[cut - 1] >= 0xD800 && level[cut - 1] <= 0xDBFF) --cut;  // a pair's first half
        level.resize(cut);
        continue;
      }
      if (level.empty()) level.push_back(u'_');
      // A '_' in front makes the stem no device's; cutting the end again cannot undo that.
      if (prefixed || !is_device_name(level.data(), level.size())) break;
      level.insert(0, 1, u'_');
      prefixed = true;
    }
    out += level;
    if (end == std::u16string_view::npos) return out;
    out += u'\\';
    start = end + 1;
  }
}

bool unpack_template_is_cached(std::u16string_view path_template) {
  size_t at = 0;
  while ((at = path_template.find(u'{', at)) != std::u16string_view::npos) {
    size_t end = path_template.find(u'}', at);
    if (end == std::u16string_view::npos) break;
    std::string upper;
    if (kind_of(path_template.substr(at + 1, end - at - 1), &upper) == kind::per_run) return false;
    at = end;
  }
  return true;
}

std::u16string cache_identity(std::string_view block, std::u16string_view app_id) {
  std::string bytes(block);
  bytes += '\0';
  for (char16_t c : app_id) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return hex128(sha256(bytes));
}

std::u16string build_identity(std::string_view stub, std::string_view block, const std::u16string* texts,
                              size_t text_count) {
  std::string bytes;
  auto part = [&bytes](std::string_view data) {
    for (int shift = 0; shift < 64; shift += 8)
      bytes += static_cast<char>((uint64_t{data.size()} >> shift) & 0xFF);
    bytes += data;
  };
  part(stub);
  // The block by its length and XXH64, not its bytes: hashing tens of megabytes with
  // SHA-256 made every build several times slower than a copy of its block. The identity
  // tells builds apart; it is no defence against anyone who can write the executable, who
  // could change every other byte of it as well.
  content_hash block_hash;
  block_hash.add(block.data(), block.size());
  std::string block_digest;
  for (uint64_t value : {uint64_t{block.size()}, block_hash.value()})
    for (int shift = 0; shift < 64; shift += 8) block_digest += static_cast<char>((value >> shift) & 0xFF);
  part(block_digest);
  for (size_t i = 0; i < text_count; ++i) {
    std::string text;
    for (char16_t c : texts[i]) {
      text += static_cast<char>(c & 0xFF);
      text += static_cast<char>(c >> 8);
    }
    part(text);
  }
  return hex128(sha256(bytes));
}

std::u16string default_app_id(std::u16string_view company, std::u16string_view product,
                              std::u16string_view path_template, std::u16string_view output_name) {
  std::string bytes = "onefile-app-id";
  for (std::u16string_view part : {company, product, path_template, output_name}) {
    bytes += '\0';
    for (char16_t c : fold_case(part)) {
      bytes += static_cast<char>(c & 0xFF);
      bytes += static_cast<char>(c >> 8);
    }
  }
  return hex128(sha256(bytes));
}

static_assert(kLongestAppId == kCacheAppIdCapacity);

std::string app_id_problem(std::u16string_view app_id) {
  if (app_id.empty() || app_id.size() > kLongestAppId) {
    return "--app-id must be 1 to " + std::to_string(kLongestAppId) + " characters long";
  }
  for (char16_t c : app_id) {
    bool allowed = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'.' ||
                   c == u'-' || c == u'_';
    if (!allowed) return "--app-id may hold only ASCII letters, digits, '.', '-' and '_'";
  }
  return "";
}

std::string cache_entry_problem(std::u16string_view name) {
  std::u16string first = fold_case(name.substr(0, name.find(u'\\')));
  for (const char16_t* reserved : kCachePrivateNames) {
    if (first == fold_case(reserved)) {
      return "in a cache the launcher keeps its own '" + printable(reserved) +
             "' in the build's folder; an entry cannot be named so (nor any name Windows takes as the same)";
    }
  }
  return "";
}

std::string cache_record_problem(const std::vector<size_t>& name_units, size_t app_id_units) {
  uint64_t size = cache_record_head_size(app_id_units);
  for (size_t units : name_units) size += cache_record_entry_size(units);
  if (size <= kCacheRecordLimit) return "";
  return "the cache's record of these " + std::to_string(name_units.size()) + " entries would take " +
         std::to_string(size) + " bytes, more than the " + std::to_string(kCacheRecordLimit) +
         " the launcher keeps: pack fewer files or use a per-run template";
}

namespace {

std::u16string hex128(const std::array<uint8_t, 32>& digest) {
  std::u16string text;
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < 16; ++i) {
    text += static_cast<char16_t>(kHex[digest[i] >> 4]);
    text += static_cast<char16_t>(kHex[digest[i] & 15]);
  }
  return text;
}

}  // namespace

}  // namespace onefile

namespace onefile {

std::string unpack_root_variable_problem(std::u16string_view name, std::u16string_view path_template) {
  if (name.empty() || name.size() > kLongestRootVariable) {
    return "--unpack-root-env needs the name of an environment variable, 1 to 64 characters";
  }
  for (size_t i = 0; i < name.size(); ++i) {
    char16_t c = name[i];
    bool letter = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_';
    if (!letter && !(i > 0 && c >= u'0' && c <= u'9')) {
      return "--unpack-root-env takes a variable name of letters, digits and '_' (not beginning with a digit)";
    }
  }
  // The launcher sets these for its child and reads them back; a root taken from one of
  // them would be its own value, and every run would fail. Windows ignores case in names.
  std::string upper_name = upper_ascii(name);
  if (upper_name.rfind("VELTRA_ONEFILE_", 0) == 0 || upper_name == "VELTRA_ORIGINAL_ARGV0") {
    return "--unpack-root-env cannot name one of the launcher's own variables (VELTRA_ONEFILE_*, "
           "VELTRA_ORIGINAL_ARGV0), which it sets for its child";
  }
  size_t end = path_template.find(u'}');
  std::string upper;
  if (path_template.empty() || path_template[0] != u'{' || end == std::u16string_view::npos ||
      kind_of(path_template.substr(1, end - 1), &upper) != kind::folder) {
    return "--unpack-root-env replaces the folder the unpack template begins with: the template must begin "
           "with {TEMP}, {CACHE_DIR}, {HOME} or {PROGRAM_DIR}";
  }
  return "";
}

}  // namespace onefile
