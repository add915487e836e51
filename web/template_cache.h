// The files that templates include, kept in memory between requests.
#pragma once

#include <memory>
#include <string>

// The text of a template file that an include names: read once, then taken from memory
// while the file's identity, size and modification time stay the same (one stat per
// include rather than open, fstat, read and close). Null when the file cannot be
// stat'ed; an empty text for a file that is not a regular file or is over 1 MiB, as a
// direct read gives. Safe to call from every connection task.
std::shared_ptr<const std::string> templateIncludeText(const std::string &path);
