/*
 * setup_app is given an app handle and a SetupSteps pair (a pipeline start and a prefetch). It
 * picks a base folder, in order: the handle's data folder, then APPDATA plus the app folder name,
 * then the working directory plus that name. It stores APP_HANDLE and TRANSCRIPT_DIR before
 * running either step, tries to create the transcripts folder closed to others, and answers ok
 * even when the pipeline step fails or the folder cannot be made. The prefetch may run later,
 * which is why StepProbe polls for it. The last test checks set_below_normal_priority separately.
 */
#include "commands/setup_app.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/process_values.hpp"
#include "platform/priority.hpp"
#include "tests/support/recording_app_handle.hpp"
#include "tests/support/temp_folder.hpp"

using namespace velmira;
using namespace velmira::testing;
using namespace std::chrono_literals;

namespace {

// Records what the hook started and whether the once-set values were
// already there when it did.
struct StepProbe {
  // These are atomics because the prefetch callback may run on another thread while the test reads
  // them.
  std::atomic<bool> pipeline_started{false};
  std::atomic<bool> values_set_before_pipeline{false};
  std::atomic<bool> prefetch_ran{false};
  std::atomic<bool> values_set_before_prefetch{false};

  // Each callback records whether both once-set values were already present when it was invoked.
  // Both capture this, so the probe must outlive the prefetch.
  SetupSteps steps() {
    return {[this](AppHandlePtr) {
              values_set_before_pipeline = APP_HANDLE.get() && TRANSCRIPT_DIR.get();
              pipeline_started = true;
              // Returning a failure shows that setup_app still answers ok when the pipeline step
              // fails.
              return Status::failure("no thread for you");  // dropped by the hook
            },
            [this] {
              values_set_before_prefetch = APP_HANDLE.get() && TRANSCRIPT_DIR.get();
              prefetch_ran = true;
            }};
  }
  // Waits at most 500 × 10 ms = 5 s. Waiting also keeps the probe alive until the prefetch has
  // used it.
  bool wait_prefetch() {
    for (int i = 0; i < 500 && !prefetch_ran; ++i) std::this_thread::sleep_for(10ms);
    return prefetch_ran;
  }
};

}  // namespace

TEST(SetupApp, UsesTheApplicationDataFolderAndStartsBothWorkers) {
  TempFolder tmp;
  auto handle = std::make_shared<RecordingAppHandle>();
  handle->data_dir = tmp.path() / "data" / "com.vornik.velmira";
  StepProbe probe;
  EXPECT_TRUE(setup_app(handle, probe.steps()).ok());

  // With a data folder given, transcripts goes directly under it and no app folder name is added.
  auto dir = tmp.path() / "data" / "com.vornik.velmira" / "transcripts";
  ASSERT_NE(TRANSCRIPT_DIR.get(), nullptr);
  EXPECT_EQ(*TRANSCRIPT_DIR.get(), dir);
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_EQ(app_handle(), handle);
  EXPECT_TRUE(probe.pipeline_started);
  EXPECT_TRUE(probe.values_set_before_pipeline);
  ASSERT_TRUE(probe.wait_prefetch());
  EXPECT_TRUE(probe.values_set_before_prefetch);
}

// What is said is the user's alone: the folders the hook makes are closed to
// everybody else whatever the umask, and so is a transcripts folder that
// was already there open to others.
TEST(SetupApp, TranscriptsFolderIsClosedToOthers) {
  namespace fs = std::filesystem;
  const auto mode_of = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; };
  // A umask of 022 would leave new folders readable by group and others, so the 0700 results must
  // come from setup_app itself. The old umask is restored at the end.
  const mode_t umask_before = ::umask(022);
  TempFolder tmp;
  struct Case {
    const char* name;
    bool folder_there;  // made open to others before the hook runs
  };
  for (const Case& c : {Case{"made by the hook", false}, Case{"already there", true}}) {
    const fs::path base = tmp.path() / c.name / "data" / "com.vornik.velmira";
    if (c.folder_there) {
      fs::create_directories(base / "transcripts");
      // A pre-existing folder with mode 0755, which the hook must tighten to 0700.
      fs::permissions(base / "transcripts", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                 fs::perms::others_read | fs::perms::others_exec);
    }
    auto handle = std::make_shared<RecordingAppHandle>();
    handle->data_dir = base;
    StepProbe probe;
    EXPECT_TRUE(setup_app(handle, probe.steps()).ok());
    EXPECT_EQ(mode_of(base / "transcripts"), fs::perms::owner_all) << c.name;
    // The base is checked only when the hook created it; a pre-existing base is not its to change.
    if (!c.folder_there) {
      EXPECT_EQ(mode_of(base), fs::perms::owner_all) << c.name;
    }
    EXPECT_TRUE(probe.wait_prefetch());
  }
  ::umask(umask_before);
}

TEST(SetupApp, FallsBackToAppdataWhenTheDataFolderIsUnknown) {
  TempFolder tmp;
  // Without a data folder on the handle, APPDATA becomes the base, with com.vornik.velmira added.
  setenv("APPDATA", tmp.path().c_str(), 1);
  auto handle = std::make_shared<RecordingAppHandle>();  // no data folder
  StepProbe probe;
  EXPECT_TRUE(setup_app(handle, probe.steps()).ok());
  auto dir = tmp.path() / "com.vornik.velmira" / "transcripts";
  EXPECT_EQ(*TRANSCRIPT_DIR.get(), dir);
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_TRUE(probe.wait_prefetch());
}

TEST(SetupApp, InvalidAppdataFallsBackToTheWorkingDirectory) {
  TempFolder tmp;
  std::filesystem::current_path(tmp.path());
  setenv("APPDATA", "bad\xFF", 1);  // not valid UTF-8: does not count
  StepProbe probe;
  EXPECT_TRUE(setup_app(std::make_shared<RecordingAppHandle>(), probe.steps()).ok());
  // The stored path stays relative ("./com.vornik.velmira/transcripts") and resolves against the
  // tmp working directory.
  EXPECT_EQ(*TRANSCRIPT_DIR.get(), std::filesystem::path(".") / "com.vornik.velmira" / "transcripts");
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "com.vornik.velmira" / "transcripts"));
  EXPECT_TRUE(probe.wait_prefetch());
}

TEST(SetupApp, BlockedTranscriptsFolderStillSetsThePathAndStartsEverything) {
  TempFolder tmp;
  auto base = tmp.path() / "com.vornik.velmira";
  std::filesystem::create_directories(base);
  // A regular file at the transcripts path makes folder creation fail, yet the path is still
  // stored and both steps still run.
  write_file(base / "transcripts", "a file where the folder should be");
  auto handle = std::make_shared<RecordingAppHandle>();
  handle->data_dir = base;
  StepProbe probe;
  EXPECT_TRUE(setup_app(handle, probe.steps()).ok());
  EXPECT_EQ(*TRANSCRIPT_DIR.get(), base / "transcripts");
  EXPECT_TRUE(probe.pipeline_started);
  EXPECT_TRUE(probe.wait_prefetch());
}

TEST(SetupApp, LowersThePriorityOfTheProcess) {
  // Resetting nice to 0 first means the > 0 checks below can only pass through the call's own
  // effect.
  setpriority(PRIO_PROCESS, 0, 0);
  std::atomic<int> earlier_thread_nice{-100};
  std::atomic<bool> go{false};
  // On Linux each thread has its own nice value, so this thread, started before the call, reads
  // its own value only after go is set.
  std::thread earlier([&] {
    while (!go) std::this_thread::sleep_for(1ms);
    earlier_thread_nice = getpriority(PRIO_PROCESS, 0);
  });
  set_below_normal_priority();
  go = true;
  earlier.join();
  int later_thread_nice = -100;
  // A thread started after the call, to check that new threads inherit the lowered priority.
  std::thread([&] { later_thread_nice = getpriority(PRIO_PROCESS, 0); }).join();
  EXPECT_GT(getpriority(PRIO_PROCESS, 0), 0);
  EXPECT_GT(earlier_thread_nice, 0);  // a thread that existed before the call
  EXPECT_GT(later_thread_nice, 0);    // and one started after it
}
