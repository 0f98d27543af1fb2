// Output files that appear only when complete.
//
// Every file a run writes goes first to a temporary file beside its
// destination and is renamed into place only when it is whole, so a run that
// fails (or is killed) never leaves a half-written table behind and never
// destroys an existing file. Opening early also reports an output location
// that cannot be written before any simulation time is spent.
//
// A destination that is a symbolic link is resolved: the file it points to is
// replaced and the link kept. A destination that exists and is not a regular
// file (a terminal, /dev/stdout, a pipe, a device) is written in place, since
// renaming a file over it would replace the device node itself. A replaced
// file keeps its permission bits.
#pragma once

#include <cstdio>
#include <string>

struct AtomicFile {
  std::string destination;  // the name the user gave, used in messages
  std::string target;       // where the finished file goes (links resolved)
  std::string temporary;    // empty when written in place
  std::FILE* file = nullptr;
  int cleanupSlot = -1;  // registration for removal if the run is interrupted

  AtomicFile() = default;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();  // discards the temporary file unless committed
};

// Creates the temporary file for `destination`; throws InputError naming it.
// A run ended by SIGINT, SIGTERM or SIGHUP removes its temporary files before
// it dies, so an interrupted run leaves nothing behind either.
void openAtomicFile(AtomicFile& out, const std::string& destination);

// Appends `text`; throws InputError on a write failure (disk full, ...).
void writeAtomicFile(AtomicFile& out, const std::string& text);

// Pushes what was written so far to the temporary file, so that it can be
// read back under `out.temporary` before the commit; throws on failure.
void flushAtomicFile(AtomicFile& out);

// The name under which the text written so far can be read.
const std::string& atomicFileReadPath(const AtomicFile& out);

// Flushes, closes and renames the file into place; throws InputError on failure.
void commitAtomicFile(AtomicFile& out);

// Closes and removes the temporary file; the destination is left as it was.
void discardAtomicFile(AtomicFile& out);
