#pragma once
#include <cstddef>

// Overwrites memory with zeros in a way the compiler may not elide.
void secure_wipe(void* p, size_t n);
