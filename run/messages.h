// Every message the launcher prints, in one place. The texts are part of the launcher's
// interface (people search for them, tests compare them byte for byte): never reword.
#pragma once

// Through fail_with_message: standard output, exit code 2.
inline constexpr char kMessageNoHeader[] = "Error, couldn't find attached data header.";
inline constexpr char kMessageNoMemory[] = "Error, couldn't allocate memory.";
inline constexpr char kMessageBadPayload[] = "Error, couldn't decode attached data.";
inline constexpr char kMessageNoSignalHandler[] = "Error, failed to register signal handler.";
inline constexpr char kMessageNoEntryPoint[] = "Error, DLL entry point not found.";
inline constexpr char kMessageEmptyPayload[] = "Error, attached data holds no main module.";

// Through fail_with_system_error: standard error with the system's text, exit code 2.
inline constexpr char kMessageWriteFailed[] = "Error, couldn't unpack file to target path.";
inline constexpr char kMessageLoadFailed[] = "Error, load DLL.";
inline constexpr char kMessageLaunchFailed[] = "Error, couldn't launch child";
inline constexpr char kMessageRootFailed[] = "Error, couldn't create unpack directory.";
// When the unpack directory itself cannot be made: after kMessageRootFailed and the
// system's text, the folder, then the way out (with the build's unpack-root variable, when
// it has one).
inline constexpr char kFormatRootFolder[] = " The folder: '%ls'. Make the folder it is in one you can write to";
inline constexpr char kFormatRootWayOut[] = ", or set %ls to a folder you can write to";

// Run mode's, on standard error; the first and the last through
// fail_with_path_and_system_error and fail_with_text, with the program's name and the
// folder's path.
inline constexpr char kFormatStartFailed[] = "Error, couldn't start program '%ls'.";
inline constexpr char kMessageBadSettings[] = "Error, couldn't read run settings.";
inline constexpr char kFormatPathRefused[] =
    "Error, couldn't add '%ls' to PATH: its path holds a ';' and has no short form without one.";

// Formats of their own on standard error.
inline constexpr char kFormatOpenFailed[] = "Error, failed to open '%ls' for writing.\n";
inline constexpr char kFormatCacheRefused[] =
    "Error, refusing cache directory '%ls': a link, or not made by this launcher.\n";
inline constexpr char kFormatUnpackRootRefused[] =
    "Error, refusing the unpack root in %ls: '%ls' is not the absolute path of a folder, or is a link.\n";
inline constexpr char kFormatTemplateFailed[] = "Error, couldn't runtime expand spec '%ls'.\n";

// Through fail_with_path_and_system_error: the path, then the system's text.
inline constexpr char kFormatRepairLockFailed[] = "Error, couldn't open the repair lock '%ls'.";
inline constexpr char kFormatCacheOpenFailed[] = "Error, couldn't open cache directory '%ls'.";
inline constexpr char kFormatCacheAsideFailed[] = "Error, couldn't set aside cache directory '%ls'.";
