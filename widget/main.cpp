#include "extension/NSExtensionMain.h"

#include <malloc.h>

int main(int argc, char** argv)
{
    // A widget lives within a small memory budget, and its only other threads are the text
    // stack's short-lived helpers: one heap for all, rather than an arena per thread that keeps
    // what the helper allocated apart from what the main thread frees.
    ::mallopt(M_ARENA_MAX, 1);
    return NSExtensionMain(argc, argv);
}
