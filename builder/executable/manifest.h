// The application manifest an executable carries: the built-in one with the execution
// level a build asks for, or one of the shipper's own, checked to be a well-formed XML
// document whose root is an <assembly> element before it goes in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "builder/base/files.h"

namespace onefile {

// asInvoker, highestAvailable or requireAdministrator, spelled as Windows reads them.
bool is_execution_level(std::string_view level);

// Why `xml` is not a manifest Windows could read; empty when it is. Checked: UTF-8 (a
// byte-order mark allowed), an XML declaration only at the start, elements closed in
// order with the names they opened with, attributes quoted and each once per element, only
// the five named entities and character references, comments and CDATA closed, no
// document type (Windows' parser takes none), one root element and it is `assembly` (with
// or without a namespace prefix). The problem names the line it is on.
std::string manifest_problem(std::string_view xml);

// The `level` of the first requestedExecutionLevel element of a manifest that
// manifest_problem accepts (any namespace prefix); nullopt when there is none or the
// manifest is not one.
std::optional<std::string> manifest_execution_level(std::string_view xml);

// The built-in manifest with `level` (is_execution_level) requested.
bytes builtin_manifest(std::string_view level);

}  // namespace onefile
