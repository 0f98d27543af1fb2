// Output files that appear only when complete.
//
// Every file a run writes goes first to a temporary file beside its
// destination and is renamed into place only when it is whole, so a run that
// fails (or is killed) never leaves a half-written table behind and never
// destroys an existing file. Opening early also reports an output location
// that cannot be written before any simulation time is spent.
//
// A destination that is a symbolic link is resolved: the file it points to is
// replaced (or created, when the link dangles) and the link kept; a loop of
// links is refused. A destination that exists and is not a regular
// file (a terminal, /dev/stdout, a pipe, a device) is written in place, since
// renaming a file over it would replace the device node itself. A replaced
// file keeps its permission bits.
//
// The temporary file is "<name>.partial-XXXXXX" beside its destination
// (<name> cut short when the whole would pass the file system's limit on
// the length of a name). Only a run killed outright (SIGKILL, a power cut)
// leaves one behind.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

struct AtomicFile {
  std::string destination;  // the name the user gave, used in messages
  std::string target;       // where the finished file goes (links resolved)
  std::string temporary;    // empty when written in place
  std::FILE* file = nullptr;
  int cleanupSlot = -1;  // registration for removal if the run is interrupted
  double bytesWritten = 0;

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

// Appends `size` bytes from `data` (binary outputs); throws as writeAtomicFile.
void writeAtomicBytes(AtomicFile& out, const void* data, std::size_t size);

// Pushes what was written so far to the temporary file, so that it can be
// read back under `out.temporary` before the commit; throws on failure.
void flushAtomicFile(AtomicFile& out);

// The name under which the text written so far can be read.
const std::string& atomicFileReadPath(const AtomicFile& out);

// Flushes, closes and renames the file into place; throws InputError on failure.
void commitAtomicFile(AtomicFile& out);

// Puts a run's outputs in place together, in two phases. First every file is
// flushed, synced and closed, and every error (a full disk, a full device)
// is found then: on any, every temporary file is removed and the error
// thrown, so no destination has changed. Then every temporary file is
// renamed into place, with the interrupt signals held back. A rename that
// still fails (rare: the destination turned into a directory meanwhile)
// removes the temporary files not yet renamed and throws a message that
// names which destinations this run has already replaced and which it left
// as they were.
void commitAtomicFiles(const std::vector<AtomicFile*>& files);

// Closes and removes the temporary file; the destination is left as it was.
void discardAtomicFile(AtomicFile& out);
