/*
 * Keeps the outcome of check_model_file for each path so that a file is read again only after it
 * changes. model_file_problem stats the path first, returns a kept verdict when the stat identity
 * still matches, and otherwise runs the check and stores the new result. All lookups and stores go
 * through one process-wide mutex. set_aside_rejected_file renames a failed file to a ".rejected"
 * sibling, or deletes it when the rename fails.
 */
#include "models/model_file_verdicts.hpp"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "core/log.hpp"
#include "models/model_file_checks.hpp"

namespace velmira {
namespace {

// At this bound the whole map is emptied rather than one entry evicted.
constexpr std::size_t kMaxVerdicts = 256;  // far more model files than exist

// Compared field by field; a change in any one makes the kept verdict stale. A rewrite of the same
// size still changes the modification and change times.
struct Identity {
  dev_t dev;
  ino_t ino;
  off_t size;
  long mtime_s, mtime_ns, ctime_s, ctime_ns;
  bool operator==(const Identity& o) const {
    return std::tie(dev, ino, size, mtime_s, mtime_ns, ctime_s, ctime_ns) ==
           std::tie(o.dev, o.ino, o.size, o.mtime_s, o.mtime_ns, o.ctime_s, o.ctime_ns);
  }
};

struct Verdict {
  Identity identity;
  std::string problem;
};

std::mutex& verdicts_mutex() {
  static auto* m = new std::mutex();  // never destroyed: detached downloads may look at exit
  return *m;
}
// Keyed by the path string exactly as given, so "models/x.bin" and "./models/x.bin" are separate
// entries.
std::map<std::string, Verdict>& verdicts() {
  static auto* v = new std::map<std::string, Verdict>();
  return *v;
}

}  // namespace

std::string model_file_problem(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return "cannot read " + file.string();
  // Never opened unless regular: reading a FIFO would wait for a writer.
  if (!S_ISREG(st.st_mode)) return file.string() + " is not a regular file";
  const Identity id{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                    st.st_ctim.tv_nsec};
  const std::string key = file.string();
  {
    std::lock_guard<std::mutex> l(verdicts_mutex());
    auto it = verdicts().find(key);
    if (it != verdicts().end() && it->second.identity == id) return it->second.problem;
  }
  // Runs without the lock, so reading one large file does not block lookups of others. Two threads
  // may check the same file at once; the later store wins. The identity was taken before the read,
  // so a file that changes during the check gets a fresh check on the next call.
  std::string problem = check_model_file(file, model_file_kind_for(file));
  std::lock_guard<std::mutex> l(verdicts_mutex());
  // With 256 entries already kept, the next store empties the map first, even when it only
  // replaces an existing key.
  if (verdicts().size() >= kMaxVerdicts) verdicts().clear();
  verdicts()[key] = {id, problem};
  return problem;
}

void set_aside_rejected_file(const std::filesystem::path& file, const std::string& why, std::string_view tag) {
  std::filesystem::path aside = file;
  aside += ".rejected";
  std::error_code ec;
  // The error-code form keeps a failed rename from throwing, so the message is still printed and
  // the deletion below still runs.
  std::filesystem::rename(file, aside, ec);
  print_error_line(fmt::format("{} {} is not a usable model file ({}); moved aside to {}", tag, file.string(), why,
                               ec ? "nowhere: " + ec.message() : aside.string()));
  // Runs only when the rename failed; a failure to delete is not reported.
  if (ec) std::filesystem::remove(file, ec);
}

}  // namespace velmira
