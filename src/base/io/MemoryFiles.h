// Files kept in memory, for short-lived intermediate results that would otherwise cost a file each (the chunks
// of the many small pieces of a long interval list: creating, reading and deleting a file per piece costs far
// more than the piece's work).
//
// A memory file has a name of its own, "tessarin-mem://N", that IOHandle::create opens like a path: mode "w"
// writes a new file, which becomes readable when the handle closes (a handle dropped without close leaves
// nothing); "r" and "q" read it. remove() frees it. The bytes live until removed or the process ends.
// Threading: every function may be called from any thread; one handle is used by one thread at a time.
#pragma once

#include <cstddef>
#include <string>

namespace MemoryFiles {

// A fresh name (the file does not exist until a "w" handle on it closes).
std::string newName();
bool isMemoryFile(const std::string& path);
// Frees the file; false when path is not a memory file name (nothing is done then).
bool remove(const std::string& path);
// Bytes held by all memory files.
size_t totalBytes();

}  // namespace MemoryFiles
