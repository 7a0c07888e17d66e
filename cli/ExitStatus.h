#pragma once

// The exit statuses of every program of the tree, the sysexits numbers; a program ended by
// signal N gives 128 + N. README holds the one table of what each means.
namespace ExitStatus {

inline constexpr int Success = 0;
inline constexpr int Usage = 64;            // a bad option, argument or value on the command line
inline constexpr int DataError = 65;        // input that is damaged or not of the form asked for
inline constexpr int NoInput = 66;          // an input file, suite or key that does not exist
inline constexpr int Unavailable = 69;      // a service the program needs is not there
inline constexpr int Software = 70;         // a fault of the program or of its bundle
inline constexpr int OSError = 71;          // no file descriptor or memory to spare
inline constexpr int CannotCreate = 73;     // an output file that cannot be made
inline constexpr int IOError = 74;          // reading or writing failed, standard output included
inline constexpr int TryAgain = 75;         // busy for now; the same command may succeed later
inline constexpr int PermissionDenied = 77; // refused by the system, or not the user's alone

constexpr int forSignal(int signal) { return 128 + signal; }

} // namespace ExitStatus
