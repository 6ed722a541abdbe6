// Memory pages of the program's own file (read-only data compiled into it).
#pragma once

namespace varnix::os {

// Drops this process's pages of [begin, end) when the whole range lies in a read-only segment of
// the program file: they are read again from the file when next touched, so nothing is lost.
// Returns false, and changes nothing, for any other range.
bool ReleaseProgramPages(const void* begin, const void* end);

}  // namespace varnix::os
