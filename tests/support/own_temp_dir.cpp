// Every test process works in a temporary folder of its own, made under the
// system temporary folder before any test runs and removed when the process
// ends: what the code under test and its libraries leave there (the log's
// fallback folder, ONNX Runtime's debug and session files, a test's folder
// that an early return skipped) goes with it.
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

class OwnTempDir {
 public:
  OwnTempDir() {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return;
    std::string pattern = (base / "velmira-tmp-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return;
    path_ = pattern;
    owner_ = ::getpid();
    ::setenv("TMPDIR", path_.c_str(), 1);
  }
  // A forked child that ends through exit() leaves the folder to its parent.
  ~OwnTempDir() {
    if (path_.empty() || ::getpid() != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

 private:
  std::string path_;
  pid_t owner_ = 0;
};

// Made before main, so before any test reads TMPDIR; static storage, so
// removed at exit after the tests' own objects are gone.
const OwnTempDir own_temp_dir;

}  // namespace
