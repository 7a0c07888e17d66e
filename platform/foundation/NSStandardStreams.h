#pragma once

#include <string>

// What every program of the tree does with its standard streams, so that output that is lost
// (a full disk, a closed descriptor) is never taken for success.
class NSStandardStreams {
public:
    static constexpr int kExitIOError = 74;

    // Call first in main. A closed standard descriptor (0, 1 or 2) gets a stand-in that fails
    // every read or write as a closed one does, so that no file opened later takes its number and
    // receives what was meant for the terminal.
    static void holdClosedDescriptors();

    // Flushes standard output and gives `status`. When something written to it was lost and the
    // program otherwise succeeded, says so in one line on standard error,
    //   PROGRAM: cannot write to standard output: REASON
    // and gives kExitIOError instead. (A program that failed has already said why.)
    static int finish(const std::string& program, int status);

    // Why a write to a standard stream failed, in words for a person at a shell ("it is closed"
    // for a descriptor that is not open for writing).
    static std::string reasonForError(int err);
};
