// How Windows compares file names: unit by unit, each UTF-16 unit with a simple upper-case
// mapping in Unicode (payload/case_table.inc) taken as that upper-case unit. Two names with
// the same folding are one file to Windows or to Wine: Wine's table is a subset of these
// mappings (a builder test compares them over the whole BMP), Windows' file systems hold
// the same mappings from the Unicode version they were formatted with.
//
// Plain code for both sides: no allocation, no library.
#pragma once

char16_t fold_unit(char16_t unit);
