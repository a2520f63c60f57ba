// mmap() and munmap() for the builder's Windows build: declared in builder/windows/posix.h.
#pragma once
#include "builder/windows/posix.h"
