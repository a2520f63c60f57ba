// Where the arguments begin on a command line. The launcher passes the arguments the user
// typed on to its child (and run mode's module on to the program) as the very text that
// was typed, after a program name of its own: the program at the end splits them with its
// own C runtime, exactly as it would have split them when started directly, whatever its
// runtime's rules for quotes, backslashes and empty arguments.
#pragma once

// The text after the program name (argv[0]) and the blanks that follow it, by the rule
// msvcrt and CommandLineToArgvW read a program name with: a quoted name ends at the next
// quote, an unquoted one at the first space or tab. Points into `command_line`; "" when
// nothing follows the name.
const wchar_t* arguments_after_program_name(const wchar_t* command_line);
