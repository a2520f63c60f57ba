/*
 * Turns the identity options into an app_identity, checks its texts before anything is packed, and
 * later renders them as the launcher's descriptor texts, the VERSIONINFO data and the manifest.
 * resolve_identity fills the gaps from the output name, and check_identity is meant to run next.
 * launcher_texts and version_resource pass each text through checked_text again, so the UTF-8,
 * control-character and length rules live in one place. file_version_of and product_version_of let
 * an empty specific version fall back to --version.
 */
#include "builder/executable/app_identity.h"

#include "builder/base/error.h"
#include "builder/executable/manifest.h"
#include "builder/executable/version_resource.h"
#include "builder/base/files.h"
#include "builder/pack/unpack_template.h"
#include "builder/base/utf.h"

namespace onefile {
namespace {

// Each text goes into the version resource, whose lengths are 16-bit byte counts for the
// whole tree: 4000 UTF-16 units per text keeps all of them together well inside that.
constexpr size_t kMaxTextUnits = 4000;

// Converts to UTF-16 and rejects, in this order, invalid UTF-8, C0 controls below 0x20, DEL and
// the C1 controls 0x80 to 0x9F, then anything over kMaxTextUnits; `what` names the option in the
// message. An empty text passes and yields an empty string.
std::u16string checked_text(const std::string& text, const char* what) {
  std::optional<std::u16string> wide = utf8_to_utf16(text);
  if (!wide) throw usage_error(std::string(what) + " is not valid UTF-8: " + printable(text));
  for (char16_t c : *wide) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      throw usage_error(std::string(what) + " holds a control character (a line break, tab or the like): " +
                        printable(text));
    }
  }
  // The count is in UTF-16 units, so a character outside the Basic Multilingual Plane counts
  // twice. A 4001-unit product fails with "--product is 4001 UTF-16 units long; at most 4000 fit".
  if (wide->size() > kMaxTextUnits) {
    throw usage_error(std::string(what) + " is " + std::to_string(wide->size()) +
                      " UTF-16 units long; at most " + std::to_string(kMaxTextUnits) + " fit");
  }
  return *wide;
}

}  // namespace

std::string file_version_of(const app_identity& identity) {
  return identity.file_version.empty() ? identity.version : identity.file_version;
}

std::string product_version_of(const app_identity& identity) {
  return identity.product_version.empty() ? identity.version : identity.product_version;
}

// A null pointer means not given. Company and description default to the resolved product, not to
// the raw option. With output "tool.exe" and nothing given, product, company and description are
// all "tool" and the version is kDefaultVersion.
app_identity resolve_identity(const std::string& output, const std::string* company,
                              const std::string* product, const std::string* version,
                              const std::string* description) {
  app_identity identity;
  identity.product = product != nullptr ? *product : stem(base_name(output));
  identity.company = company != nullptr ? *company : identity.product;
  identity.description = description != nullptr ? *description : identity.product;
  identity.version = version != nullptr ? *version : kDefaultVersion;
  return identity;
}

void check_identity(const app_identity& identity, const std::string& output) {
  checked_text(base_name(output), "the output file name");
  checked_text(identity.product, "--product");  // first: the other texts default to it
  checked_text(identity.company, "--company");
  checked_text(identity.description, "--description");
  checked_text(identity.copyright, "--copyright");
  checked_text(identity.version, "--version");
  // Called only to validate the text as a version; the parsed value is dropped here and parsed
  // again in version_resource.
  parse_version(identity.version, "--version");
  // Only checked when given: an empty one falls back to --version, which is already checked above.
  if (!identity.file_version.empty()) {
    checked_text(identity.file_version, "--file-version");
    parse_version(identity.file_version, "--file-version");
  }
  if (!identity.product_version.empty()) {
    checked_text(identity.product_version, "--product-version");
    parse_version(identity.product_version, "--product-version");
  }
  if (!identity.execution_level.empty() && !is_execution_level(identity.execution_level)) {
    throw usage_error("--execution-level must be asInvoker, highestAvailable or requireAdministrator, not " +
                      printable(identity.execution_level));
  }
  // The template is tried with the same values launcher_texts hands the launcher. Company and
  // product are in their path-safe forms, and {VERSION} and {PRODUCT_VERSION} are both the product
  // version, so a bad placeholder fails the build rather than a start.
  if (!identity.unpack_template.empty()) {
    std::u16string chosen = checked_text(identity.unpack_template, "--unpack-template");
    std::u16string product_version = checked_text(product_version_of(identity), "--product-version");
    std::string problem = unpack_template_problem(
        chosen, {{"COMPANY", path_safe_text(checked_text(identity.company, "--company"))},
                 {"PRODUCT", path_safe_text(checked_text(identity.product, "--product"))},
                 {"VERSION", product_version},
                 {"FILE_VERSION", checked_text(file_version_of(identity), "--file-version")},
                 {"PRODUCT_VERSION", product_version}});
    if (!problem.empty()) throw usage_error(problem + ": " + printable(identity.unpack_template));
  }
  // The variable is judged against the template the launcher will really use, the default one when
  // none was given.
  if (!identity.unpack_root_variable.empty()) {
    std::u16string chosen = identity.unpack_template.empty()
                                ? std::u16string(kDefaultUnpackTemplate)
                                : checked_text(identity.unpack_template, "--unpack-template");
    std::string problem =
        unpack_root_variable_problem(checked_text(identity.unpack_root_variable, "--unpack-root-env"), chosen);
    if (!problem.empty()) throw usage_error(problem + ": " + printable(identity.unpack_root_variable));
  }
  // checked_text allows up to 4000 units; this message has the tighter limit
  // kMaxFirstStartMessageUnits, since the launcher prints it from a fixed buffer.
  if (!identity.first_start_message.empty()) {
    std::u16string line = checked_text(identity.first_start_message, "--first-start-message");
    for (char16_t c : line) {
      // The line and paragraph separators break a line too, in a console that honours them.
      if (c == 0x2028 || c == 0x2029) {
        throw usage_error("--first-start-message is one line, without a line or paragraph separator: " +
                          printable(identity.first_start_message));
      }
    }
    if (line.size() > kMaxFirstStartMessageUnits) {
      throw usage_error("--first-start-message is " + std::to_string(line.size()) + " UTF-16 units long; at most " +
                        std::to_string(kMaxFirstStartMessageUnits) + " fit");
    }
  }
  // An empty template fails here even if a default could cache, because the id is tied to an
  // explicitly given caching template.
  if (!identity.app_id.empty()) {
    if (identity.unpack_template.empty() ||
        !unpack_template_is_cached(checked_text(identity.unpack_template, "--unpack-template"))) {
      throw usage_error("--app-id names the application whose cache a start may clean up: it needs an unpack "
                        "template that makes a cache (one that names none of {PID}, {TIME}, {TIME_US}, {RANDOM})");
    }
    std::string problem = app_id_problem(checked_text(identity.app_id, "--app-id"));
    if (!problem.empty()) throw usage_error(problem + ": " + printable(identity.app_id));
  }
}

// Company and product go in their path-safe forms. product_title is set only when that form
// differs from the product as given, so an empty title means the product itself. cache_identity
// and build_identity stay empty here, because they depend on the block and stub and are filled in
// later.
std::array<std::u16string, static_cast<size_t>(build_text::count)> launcher_texts(const app_identity& identity,
                                                                                 const std::string& output) {
  std::u16string product_version = checked_text(product_version_of(identity), "--product-version");
  const std::u16string company = checked_text(identity.company, "--company");
  const std::u16string product = checked_text(identity.product, "--product");
  std::array<std::u16string, static_cast<size_t>(build_text::count)> texts;
  texts[static_cast<size_t>(build_text::company)] = path_safe_text(company);
  texts[static_cast<size_t>(build_text::product)] = path_safe_text(product);
  if (texts[static_cast<size_t>(build_text::product)] != product) {
    texts[static_cast<size_t>(build_text::product_title)] = product;
  }
  texts[static_cast<size_t>(build_text::version)] = product_version;
  texts[static_cast<size_t>(build_text::file_version)] = checked_text(file_version_of(identity), "--file-version");
  texts[static_cast<size_t>(build_text::product_version)] = product_version;
  if (!identity.unpack_root_variable.empty()) {
    texts[static_cast<size_t>(build_text::unpack_root_variable)] =
        checked_text(identity.unpack_root_variable, "--unpack-root-env");
  }
  if (!identity.first_start_message.empty()) {
    texts[static_cast<size_t>(build_text::first_start_message)] =
        checked_text(identity.first_start_message, "--first-start-message");
  }
  // No template leaves the text empty, which the launcher reads as its default. An app id is
  // stored only for a template that caches, and check_identity has already rejected a given id
  // without one.
  if (!identity.unpack_template.empty()) {
    const std::u16string& chosen = texts[static_cast<size_t>(build_text::unpack_template)] =
        checked_text(identity.unpack_template, "--unpack-template");
    if (unpack_template_is_cached(chosen)) {
      texts[static_cast<size_t>(build_text::app_id)] =
          identity.app_id.empty()
              // The texts as given, not their path-safe forms: the id stays what it was.
              ? default_app_id(company, product, chosen,
                               checked_text(base_name(output), "the output file name"))
              : checked_text(identity.app_id, "--app-id");
    }
  }
  return texts;
}

// Any error here reports InternalName (default: the output's stem) and OriginalFilename (default:
// its base name) as the output file name, even when `build --like` supplied them. The binary
// version fields are parsed from the same fallback texts as the strings.
bytes version_resource(const app_identity& identity, const std::string& output) {
  version_strings strings;
  strings.company = checked_text(identity.company, "--company");
  strings.product = checked_text(identity.product, "--product");
  strings.description = checked_text(identity.description, "--description");
  strings.file_version = checked_text(file_version_of(identity), "--file-version");
  strings.product_version = checked_text(product_version_of(identity), "--product-version");
  strings.copyright = checked_text(identity.copyright, "--copyright");
  strings.internal_name = checked_text(
      identity.internal_name.empty() ? stem(base_name(output)) : identity.internal_name, "the output file name");
  strings.original_filename = checked_text(
      identity.original_filename.empty() ? base_name(output) : identity.original_filename, "the output file name");
  return version_info(strings, parse_version(file_version_of(identity)), parse_version(product_version_of(identity)));
}

// Given --manifest contents are used byte for byte and the execution level is then ignored;
// otherwise the built-in manifest gets the level, asInvoker when empty.
bytes manifest_resource(const app_identity& identity) {
  if (!identity.manifest.empty()) return bytes(identity.manifest.begin(), identity.manifest.end());
  return builtin_manifest(identity.execution_level.empty() ? "asInvoker" : identity.execution_level);
}

}  // namespace onefile
