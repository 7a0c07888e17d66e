#pragma once

#include <functional>
#include <string>
#include <string_view>

// Writes a named file whole, as every program of the tree writes the files a person names:
//
//   "-"                   standard output; /dev/stdout, /dev/fd/N and /proc/self/fd/N are written
//                         through the descriptor they name, as "-" is.
//   no such file yet      a new file in its folder, with the mode NewFile asks for.
//   a regular file        replaced whole: a reader sees the old file or the new one, never a part.
//                         The new one keeps the old one's mode, and its owner and group where this
//                         process may give them. A symbolic link to a regular file stays a link:
//                         the file it points to is replaced. (Other hard links to the old file
//                         keep the old contents, as with any replacement.)
//   a device, FIFO, ...   written in place, never replaced: a terminal, a pipe, /dev/stdout or a
//                         character device gets the bytes as a shell redirection would give them
//                         (a FIFO waits for its reader). So is any other file reached through
//                         /proc (another process's descriptors), a regular file included.
//   refused               a folder, a block device, and a symbolic link to nothing.
//
// The new contents are written to a file without a name in the same folder (or, where the file
// system has none, a short random name), synced, and only then moved into place, so a FILE whose
// own name is as long as the file system allows can still be written, and a failure at any point
// leaves the old file as it was and nothing else behind. Bytes made as they are written (a picture
// encoded row by row) are never held whole: they go to that file as they come, and it takes the
// name only once the last of them is written.
class NSFileWriter {
public:
    enum class NewFile {
        FollowUmask, // 0666 less the umask, as a shell redirection makes it
        Private,     // 0600: for data that is nobody else's business
    };

    // Takes the bytes in order, in pieces of any size; false once they can no longer be written,
    // and the producer then stops.
    using Sink = std::function<bool(std::string_view bytes)>;
    // Gives all its bytes to the sink; false when it cannot make them all (*error then says why,
    // unless the sink failed, which the writer reports itself).
    using Producer = std::function<bool(const Sink& sink, std::string* error)>;

    // False (with *error, one line that names the path) when nothing or not all was written.
    static bool writeToPath(std::string_view bytes, const std::string& path, NewFile newFile, std::string* error = nullptr);
    // The same for bytes made as they are written. A file that is replaced stays as it was unless
    // `produce` succeeds; a terminal, pipe or device gets the bytes as they come, so a producer
    // that fails midway leaves there what it gave before.
    static bool writeToPath(const Producer& produce, const std::string& path, NewFile newFile, std::string* error = nullptr);
};
