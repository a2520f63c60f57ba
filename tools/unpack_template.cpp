/*
 * Checks a builder's unpack template by building a trial expansion and reporting the first reason
 * the launcher could not use it. It also tells whether a template yields the same directory on
 * every run, and hex-encodes a block's digest as its cache name. unpack_template_problem reads the
 * template character by character and looks up each braced name through kind_of in kVariables. It
 * then checks that the expansion starts absolutely, checks its length, and passes each
 * backslash-separated level to component_problem.
 */
#include "tools/unpack_template.h"

#include <cstdio>

#include "tools/names.h"
#include "tools/sha256.h"
#include "tools/utf.h"

namespace onefile {
namespace {

// What a template's expansion may take besides the folder it starts with, leaving room in
// the launcher's 4096-unit paths for that folder, the build's identity and entry names.
constexpr size_t kLongestTemplate = 1024;

// The kind decides how validation treats a variable: a folder may only begin the template, a
// per-run value becomes "0", a program variable is refused and a text is replaced by its value.
enum class kind { folder, per_run, program, text, unknown };

struct variable {
  const char* name;
  kind what;
};

// kind_of searches this table in order. Any name not listed here is unknown.
constexpr variable kVariables[] = {
    {"TEMP", kind::folder},          {"HOME", kind::folder},     {"CACHE_DIR", kind::folder},
    {"PID", kind::per_run},          {"TIME", kind::per_run},    {"TIME_US", kind::per_run},
    {"RANDOM", kind::per_run},       {"PROGRAM", kind::program}, {"PROGRAM_BASE", kind::program},
    {"PROGRAM_DIR", kind::program},  {"COMPANY", kind::text},    {"PRODUCT", kind::text},
    {"VERSION", kind::text},         {"FILE_VERSION", kind::text}, {"PRODUCT_VERSION", kind::text},
};

// Upper-cased the way the launcher compares names (ASCII letters only).
std::string upper_ascii(std::u16string_view name) {
  std::string out;
  for (char16_t c : name) {
    // This is an ASCII-only fold, so "temp" and "Temp" both become "TEMP".
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    // A non-ASCII unit becomes '?', which can never match a table name because they are all ASCII.
    out += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return out;
}

// Also returns the upper-cased name so callers can quote it in messages and look it up in texts.
kind kind_of(std::u16string_view name, std::string* upper) {
  *upper = upper_ascii(name);
  for (const variable& v : kVariables) {
    if (*upper == v.name) return v.what;
  }
  return kind::unknown;
}

// Requires a letter, a colon and a backslash. "C:" alone, or "C:foo", is not a root.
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
  for (size_t i = 0; i < path_template.size(); ++i) {
    char16_t c = path_template[i];
    // A closed variable moves i to its '}', so any '}' seen here is outside a variable.
    if (c == u'}') return "a '}' in the unpack template closes no variable";
    if (c != u'{') {
      expanded += c;
      continue;
    }
    size_t end = path_template.find_first_of(u"{}", i + 1);
    // A '{' found before any '}' means a nested or unclosed variable, as in "{A{B}".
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
        // Per-run values vary, so one digit takes their place: "run_{PID}" is checked as "run_0".
        expanded += u"0";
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
    // The loop's ++i then steps past the '}'.
    i = end;
  }

  std::u16string_view rest = expanded;
  if (starts_with_folder) {
    // A template that is only "{TEMP}" is the folder itself and is accepted.
    if (rest.empty()) return "";
    if (rest[0] != u'\\') return "the unpack template must go on with '\\' after its starting folder";
    rest.remove_prefix(1);
  } else if (is_drive_root(rest)) {
    // "C:\a" leaves "a" as the first level to check.
    rest.remove_prefix(3);
  } else if (rest.size() > 2 && rest[0] == u'\\' && rest[1] == u'\\') {
    rest.remove_prefix(2);  // \\server\share\...: the server and share are levels as well
    // A server alone is no place to write to: Windows opens nothing by "\\server".
    if (rest.find(u'\\') == std::u16string_view::npos) {
      return "the unpack template names a server without a share: begin it with \\\\server\\share\\";
    }
  } else {
    return "the unpack template must name an absolute place: begin it with {TEMP}, {CACHE_DIR}, {HOME}, a "
           "drive such as C:\\ or a share such as \\\\server\\share\\";
  }
  // The length is measured on the expansion: a starting folder adds nothing, while a text counts
  // at its full length.
  if (expanded.size() > kLongestTemplate) return "the unpack template is longer than 1024 characters";
  size_t start = 0;
  for (;;) {
    // Splits at backslashes, so "a\\b" yields the levels "a", "" and "b". A trailing backslash
    // yields an empty last level, which is passed to component_problem like any other.
    size_t end = rest.find(u'\\', start);
    std::u16string_view level = rest.substr(start, end == std::u16string_view::npos ? end : end - start);
    std::string problem = component_problem(level);
    if (!problem.empty()) return "the unpack template's level '" + printable(level) + "' is not usable: " + problem;
    if (end == std::u16string_view::npos) return "";
    start = end + 1;
  }
}

// Only looks for per-run names and does no validation. An unclosed '{' ends the scan, so
// "{TEMP}\x_{PID}" gives false but "{TEMP}\x{" gives true.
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

std::u16string block_identity(std::string_view block) {
  std::array<uint8_t, 32> digest = sha256(block);
  std::u16string text;
  static const char kHex[] = "0123456789abcdef";
  // Uses only the first 16 of the 32 digest bytes, high nibble first, so the byte 0xa5 becomes
  // "a5".
  for (size_t i = 0; i < 16; ++i) {
    text += static_cast<char16_t>(kHex[digest[i] >> 4]);
    text += static_cast<char16_t>(kHex[digest[i] & 15]);
  }
  return text;
}

}  // namespace onefile
