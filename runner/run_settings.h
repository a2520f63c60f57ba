// The run settings of a launcher built in run mode (`onefile-pack build --run`), shared by
// the builder, which writes them, and the built-in main module (runner/), which reads them.
//
// A run-mode payload starts with two entries:
//   onefile-run.dll       the built-in main module (exports run_code like any other)
//   onefile-run.settings  these settings
// then the application's files. The module finds the settings beside itself, in the
// directory the run unpacked into.
//
// The settings are UTF-16LE: a sequence of NUL-terminated strings, nothing else. The first
// is the magic kRunSettingsMagic; then pairs of a key and its value; then an empty key,
// which ends the settings. Nothing may follow it. Keys:
//   program    the program to start, relative to the unpack directory, '\' separators;
//              exactly once, the first pair
//   arg        one stored argument, placed before the user's, in order (any number)
//   env        NAME=VALUE, set for the program, in order (any number)
//   path       a folder relative to the unpack directory ('' is the directory itself),
//              put in front of PATH; the first given ends up first (any number)
//   workdir    "inherit" (the user's working directory) or "program" (the program's
//              folder); exactly once
//   subsystem  "console" or "windows": the program's own, as the builder read it from its
//              headers; shown by `onefile-pack list`, not used at run time; exactly once
// In the values of arg and env, {UNPACK_DIR} stands for the unpack directory (no
// trailing backslash); every other character is taken as it is, braces included.
#pragma once

#include <cstddef>

inline constexpr char kRunModuleName[] = "onefile-run.dll";
inline constexpr char kRunSettingsName[] = "onefile-run.settings";

inline constexpr char kRunSettingsMagic[] = "onefile-run-settings-v1";
inline constexpr char kRunKeyProgram[] = "program";
inline constexpr char kRunKeyArg[] = "arg";
inline constexpr char kRunKeyEnv[] = "env";
inline constexpr char kRunKeyPath[] = "path";
inline constexpr char kRunKeyWorkdir[] = "workdir";
inline constexpr char kRunKeySubsystem[] = "subsystem";

inline constexpr char kRunWorkdirInherit[] = "inherit";
inline constexpr char kRunWorkdirProgram[] = "program";
inline constexpr char kRunSubsystemConsole[] = "console";
inline constexpr char kRunSubsystemWindows[] = "windows";

inline constexpr char kRunUnpackDirToken[] = "{UNPACK_DIR}";

// The module reads at most this many bytes of settings; the builder refuses more.
inline constexpr size_t kRunSettingsLimit = 256 * 1024;
