/*
 * Implements agreeOnCommandLine in two rounds: the ranks first agree on any parse error, then
 * compare digests of their described options. Only when a digest differs is the full list of the
 * lowest such rank broadcast, so rank 0 can name the first option that differs. The list travels
 * as flattened text, which unflatten turns back into pairs.
 */
#include <mpi.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "run/mpi/agreement.h"

namespace {

using OptionList = std::vector<std::pair<std::string, std::string>>;

// The list as one text: name and value of each option, each ended by a 0.
std::string flatten(const OptionList& list) {
  // Each field ends in a zero, so an empty value survives: ("--dt", "") flattens to "--dt", zero,
  // zero.
  std::string text;
  for (const auto& [name, value] : list) {
    text += name;
    text += '\0';
    text += value;
    text += '\0';
  }
  return text;
}

OptionList unflatten(const std::string& text) {
  OptionList list;
  std::vector<std::string> fields;
  std::size_t start = 0;
  // Text after the last zero is not a field, and an unpaired last field is dropped.
  for (std::size_t k = 0; k < text.size(); ++k)
    if (text[k] == '\0') {
      fields.push_back(text.substr(start, k - start));
      start = k + 1;
    }
  for (std::size_t k = 0; k + 1 < fields.size(); k += 2) list.emplace_back(fields[k], fields[k + 1]);
  return list;
}

// 64-bit FNV-1a: enough to tell command lines apart, the lists themselves
// being compared once a digest differs.
std::uint64_t digestOf(const std::string& text) {
  std::uint64_t hash = 14695981039346656037ull;
  // Each byte is mixed in order, so equal texts give equal digests on every rank.
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// An empty value prints with the same words as an absent one.
std::string shown(const std::string& value) { return value.empty() ? "not given" : value; }

// The line for rank `other`'s list against rank 0's.
std::string differenceText(const OptionList& root, const OptionList& other, int otherRank) {
  const std::string rank = "rank " + std::to_string(otherRank);
  // Walks to the end of the longer list; an entry missing on either side reads as not given.
  for (std::size_t k = 0; k < root.size() || k < other.size(); ++k) {
    const std::string name = k < root.size() ? root[k].first : other[k].first;
    const std::string here = k < root.size() ? root[k].second : "not given";
    const std::string there = k < other.size() ? other[k].second : "not given";
    // Equal values under different names at one position also count as a difference.
    if (here != there || (k < root.size() && k < other.size() && root[k].first != other[k].first))
      return name + ": " + shown(there) + " on " + rank + ", " + shown(here) +
             " on rank 0; every rank must be given the same options";
  }
  // Reached when every entry matches although the digests differed.
  return rank + "'s options differ from rank 0's; every rank must be given the same options";
}

}  // namespace

Outcome agreeOnCommandLine(const ParsedCommandLine& mine, const World& world) {
  Outcome own;
  if (mine.action == CommandAction::error) {
    own.status = 2;
    // Ranks other than 0 name themselves, e.g. "meshvolt: error: rank 3: " before the parser's
    // text.
    own.message = "meshvolt: error: " + std::string(world.rank != 0 ? "rank " + std::to_string(world.rank) + ": " : "") +
                  mine.text + "\n";
  }
  Outcome outcome = agree(own, world);
  // A single rank has nothing to compare with.
  if (outcome.status != 0 || world.size == 1) return outcome;

  std::string text = flatten(describeCommandLine(mine));
  unsigned long long digest = digestOf(text);
  std::vector<unsigned long long> digests(static_cast<std::size_t>(world.size));
  MPI_Allgather(&digest, 1, MPI_UNSIGNED_LONG_LONG, digests.data(), 1, MPI_UNSIGNED_LONG_LONG, world.comm);
  int differing = 0;
  // Rank 0 is never taken as differing, so 0 here means every digest matched.
  for (int r = 1; r < world.size && differing == 0; ++r)
    if (digests[static_cast<std::size_t>(r)] != digests[0]) differing = r;
  if (differing == 0) return outcome;
  // The first rank that differs sends its list; rank 0 says how.
  std::string theirs = world.rank == differing ? text : std::string();
  // Collective from that rank: every rank takes part, though only rank 0 uses the text.
  broadcastText(theirs, differing, world.comm);
  // Every rank returns status 2, but only rank 0 gets the line; printing it is the caller's.
  outcome.status = 2;
  if (world.rank == 0)
    outcome.message = "meshvolt: error: " + differenceText(unflatten(text), unflatten(theirs), differing) + "\n";
  return outcome;
}
