/*
 * Narrows the library's history file to jobs: append reduces every library failure to a logged -1,
 * and read casts each element before handing it on.
 */
#include "ScheddHistory.h"

#include "qm/Job.h"
#include "qm/Log.h"

int ScheddHistory::append(const string& path, Job* job, HistoryFile::Durability durability) {
  if (HistoryFile::append(path, job, durability) == 0) return 0;
  dprintfx(D_ALWAYS, 0, "Job %s could not be appended to the history %s\n", job != nullptr ? job->id().chars() : "",
           path.chars());
  return -1;
}

int ScheddHistory::read(const string& path, const std::function<void(Job*)>& function) {
  int handed = 0;
  int read = HistoryFile::read(path, [&](Element* element) {
    Job* job = dynamic_cast<Job*>(element);
    if (job == nullptr) {
      dprintfx(D_ALWAYS, 0, "A history record of %s is not a job; it is skipped.\n", path.chars());
      return;
    }
    function(job);
    ++handed;
  });
  // The library's result serves only for its sign: of three elements with one that is no job, the
  // answer is 2.
  return read < 0 ? -1 : handed;
}
