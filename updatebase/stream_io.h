// Whole reads from the stdio streams the updater reads files through.
#pragma once

#include <stddef.h>
#include <stdio.h>

// Reads exactly `size` bytes, in requests that never exceed what one read
// can report. False on a short read.
bool read_exactly(FILE* fp, void* buffer, size_t size);
