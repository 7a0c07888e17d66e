#pragma once

// The library is built with hidden visibility; only what carries this mark is its interface.
#define TEMPO_LABEL_EXPORT __attribute__((visibility("default")))
// Private helpers of an exported class: part of the class, not of the interface.
#define TEMPO_LABEL_HIDDEN __attribute__((visibility("hidden")))
