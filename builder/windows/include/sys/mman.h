// mmap() and munmap() for the builder's Windows build: declared in tools/windows/posix.h.
#pragma once
#include "tools/windows/posix.h"
