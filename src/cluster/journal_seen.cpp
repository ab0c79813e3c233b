/*
 * Rank 0 creates an empty file in the journal directory, named from the pid and a steady-clock
 * count, with O_EXCL so that a name already there fails. It asks through `link` which rank doesn't
 * see the file, then unlinks it before reporting. A store that won't open, or a file that can't be
 * made, gives true.
 */
#include "cluster/journal_seen.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/messages.h"
#include "journal/journal_store.h"

bool journalSeenByEveryRank(JournalStore& store, RankZeroLink& link) {
  std::string why;
  if (store.open(true, why) != JournalStore::Opening::opened) return true;
  std::string name = ".dustr-mpi-seen-" + std::to_string(getpid()) + "-" +
                     std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  std::string path = store.where() + "/" + name;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return true;
  close(fd);
  int rank = link.firstRankNotSeeing(name);
  unlink(path.c_str());
  if (rank < 0) return true;
  std::fprintf(stderr, text::kJournalNotShared, store.where().c_str(), rank);
  return false;
}
