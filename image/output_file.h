// Writing an output file (a RAW image, macaddr.txt) with the meaning of an
// ordinary open for writing, made safe against a failed write.
//
// - A file the user may not write (an open for writing would fail: its mode,
//   a read-only file system, a folder in its place) is refused and left as
//   it is; so is a name the system does not allow (too long, a missing
//   folder on the way).
// - A new file gets the mode the umask leaves of 0666. It is written to a
//   temporary file beside it and renamed into place once complete, so a
//   failed write never leaves a partial file under the name.
// - An existing regular file keeps its mode, owner, group and hard links.
//   It is replaced the same way (temporary file, rename) when the new file
//   can be given its mode, owner and group and the name has no other links
//   and no access list; then a failed write leaves the old file as it was.
//   Otherwise (other links, an access list, a folder the user may not write,
//   a sticky folder holding another user's file, a name too long for a
//   temporary name beside it) the file is written in place: truncated, the
//   prepared bytes written, flushed to disk. A failed write in place leaves
//   the file empty rather than partly written.
// - A symbolic link is followed: the link stays and the file it names gets
//   the new content. A device or a pipe is opened and written directly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tv::image {

enum class OutputStatus {
    ok,
    cannot_open,  // refused before anything was written; the file is as it was
    failed,       // a write, the flush to disk, the close or the rename failed
};

// Writes the `size` bytes at `data` as the whole content of `path`.
// errno tells why, after a status other than ok (0 when the system gave no
// reason, as for a short write).
OutputStatus write_output_file(const char* path, const uint8_t* data, size_t size);

}  // namespace tv::image
