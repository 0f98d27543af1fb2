// Whether two names given on the command line mean the same file.
//
// A run that wrote its table over its own grid file would destroy its input,
// and two outputs under one name would leave only the last. Names are compared
// by what they reach: the same existing file (device and inode, so hard links
// and symbolic links count), or the same absolute path once "." and ".." and
// links in the directory part are resolved (for files not created yet).
// Streams and devices (/dev/stdout, a pipe) are never the same file as
// anything: writing several outputs to one terminal is legitimate.
#pragma once

#include <string>
#include <vector>

bool sameFile(const std::string& a, const std::string& b);

// Where writing to `path` lands: the name itself, or, when it is a symbolic
// link, the name its chain of links finally reaches, whether that exists
// or not (a dangling link is written through, creating its target). Relative
// link text counts from the link's own directory. Throws InputError naming
// `path` for a loop of links (or a chain longer than 40).
std::string followLinks(const std::string& path);

// A file a run reads or writes, with the role that names it in a message.
struct FileRole {
  std::string role;  // "grid file", "output table", "--droop-map file", ...
  std::string path;
};

// Throws InputError when an output names an input or another output:
// "<output>: the <role> would overwrite the <role> (<path>); choose another name".
void checkOutputsDistinct(const std::vector<FileRole>& inputs, const std::vector<FileRole>& outputs);
