// The launcher's error exits. None returns. Before printing, the exits other than the
// template's remove the unpack directory when this run created it (see
// settle_before_error_exit); nothing else is cleaned up. A windowed launcher shows a
// message whose stream is no file or pipe in a message box titled with the product name
// instead, the same text without its line end, and then ends the same way.
#pragma once

#include <cstdint>

// The text and a newline on standard output, then exit(2) (which flushes it).
[[noreturn]] void fail_with_message(const char* text);
// "<text> ([Error <code>] <system text>)" on standard error, then exit(2). The system
// text's insert for a file name is filled with `name`, the file the failed call acted on,
// or dropped where the caller names none (platform/system_text.h).
[[noreturn]] void fail_with_system_error(const char* text, uint32_t code, const wchar_t* name = nullptr);
// kFormatTemplateFailed with the template on standard error, then abort.
[[noreturn]] void fail_template(const wchar_t* path_template);
// "Error, failed to open '<path>' for writing." on standard error, then exit(2).
[[noreturn]] void fail_open_for_writing(const wchar_t* path);
// kFormatCacheRefused with the path on standard error, then exit(2).
[[noreturn]] void fail_cache_refused(const wchar_t* path);
// kFormatUnpackRootRefused with the variable's name and value on standard error, then
// exit(2).
[[noreturn]] void fail_unpack_root_refused(const wchar_t* variable, const wchar_t* value);
// The format (one "%ls", no line end) with the text, and a line end, on standard error,
// then exit(2).
[[noreturn]] void fail_with_text(const char* format, const wchar_t* text);
// "Error, couldn't create unpack directory. ([Error N] ...)", then the folder and what the
// user can do about it (the build's unpack-root variable, when it has one).
[[noreturn]] void fail_unpack_directory(const wchar_t* folder, uint32_t code);
// The format (one "%ls", no line end) with the path, then " ([Error <code>] <system
// text>)", on standard error, then exit(2).
[[noreturn]] void fail_with_path_and_system_error(const char* format, const wchar_t* path, uint32_t code);
