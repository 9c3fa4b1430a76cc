#pragma once

// Symbols are hidden by default; classes and functions of the public API carry
// this macro so that the shared library exports them.
#define ZORVA_EXPORT __attribute__((visibility("default")))
