#include "audio/mixer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "audio/level.hpp"
#include "audio/mixer_callbacks.hpp"
#include "core/process_values.hpp"
#include "tests/audio/dsp_test_clock.hpp"
#include "tests/support/recording_app_handle.hpp"

namespace velmira {
namespace {

std::vector<AudioChunk> drain(Receiver<AudioChunk>& rx) {
  std::vector<AudioChunk> out;
  for (auto r = rx.try_recv(); r.status == RecvStatus::Value; r = rx.try_recv()) out.push_back(*r.value);
  return out;
}

std::vector<float> block(std::size_t n, float value) { return std::vector<float>(n, value); }

class Mixer : public ::testing::Test {
 protected:
  Mixer() {
    auto [tx, r] = make_channel<AudioChunk>();
    rx = std::make_unique<Receiver<AudioChunk>>(std::move(r));
    mixer = std::make_shared<AudioMixer>(std::move(tx));
  }
  std::unique_ptr<Receiver<AudioChunk>> rx;
  std::shared_ptr<AudioMixer> mixer;
};

TEST_F(Mixer, OneSideAloneGoesOutIn480SampleChunksUnchanged) {
  for (MixerSide side : {MixerSide::Mic, MixerSide::Loopback}) {
    for (int i = 0; i < 6; ++i) mixer->append(side, block(160, 1.5f));
    const auto chunks = drain(*rx);
    ASSERT_EQ(chunks.size(), 2u);
    for (const auto& c : chunks) EXPECT_EQ(c, block(480, 1.5f));
  }
}

TEST_F(Mixer, BothSidesInTurnGiveOneMixedChunkPerPair) {
  for (int i = 0; i < 4; ++i) {
    mixer->append(MixerSide::Mic, block(160, 0.25f));
    EXPECT_TRUE(drain(*rx).empty());
    mixer->append(MixerSide::Loopback, block(160, 0.5f));
    const auto chunks = drain(*rx);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0], block(160, 0.75f));
  }
}

TEST_F(Mixer, SumsAreClampedPerSample) {
  mixer->append(MixerSide::Mic, std::vector<float>{0.75f, -0.75f, 1.5f, 0.1f});
  mixer->append(MixerSide::Loopback, std::vector<float>{0.5f, -0.5f, 0.0f});
  const auto chunks = drain(*rx);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0], (AudioChunk{1.0f, -1.0f, 1.0f}));
  auto guard = mixer->state().lock();
  EXPECT_EQ(guard->mic_queue, (std::vector<float>{0.1f}));
  EXPECT_TRUE(guard->loopback_queue.empty());
}

TEST_F(Mixer, AnEmptyBlockChangesNothing) {
  mixer->append(MixerSide::Mic, block(200, 0.1f));
  mixer->append(MixerSide::Loopback, {});
  mixer->append(MixerSide::Mic, {});
  EXPECT_TRUE(drain(*rx).empty());
  auto guard = mixer->state().lock();
  EXPECT_EQ(guard->mic_queue.size(), 200u);
  EXPECT_TRUE(guard->loopback_queue.empty());
}

TEST_F(Mixer, NoSampleIsLostOrDuplicatedAndQueuesStayShort) {
  // Each side carries its own value, so every output chunk tells whether it
  // was mixed (0.501) or one side alone (0.5 microphone, 0.001 loopback).
  constexpr float kMic = 0.5f, kLoop = 0.001f, kMixed = kMic + kLoop;
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> len(0, 700);
  std::bernoulli_distribution mic_side(0.5);
  std::size_t mic_in = 0, loop_in = 0, mic_out = 0, loop_out = 0, mixed_chunks = 0;
  for (int i = 0; i < 2000; ++i) {
    const auto n = static_cast<std::size_t>(len(rng));
    const bool mic = mic_side(rng);
    mixer->append(mic ? MixerSide::Mic : MixerSide::Loopback, block(n, mic ? kMic : kLoop));
    (mic ? mic_in : loop_in) += n;
    for (const auto& c : drain(*rx)) {
      ASSERT_FALSE(c.empty());
      ASSERT_EQ(c, block(c.size(), c[0]));
      if (c[0] == kMixed) ++mixed_chunks;
      if (c[0] != kLoop) mic_out += c.size();
      if (c[0] != kMic) loop_out += c.size();
    }
    auto guard = mixer->state().lock();
    ASSERT_LT(guard->mic_queue.size(), 480u);
    ASSERT_LT(guard->loopback_queue.size(), 480u);
    ASSERT_TRUE(guard->mic_queue.empty() || guard->loopback_queue.empty());
  }
  auto guard = mixer->state().lock();
  EXPECT_EQ(mic_out + guard->mic_queue.size(), mic_in);
  EXPECT_EQ(loop_out + guard->loopback_queue.size(), loop_in);
  EXPECT_GT(mixed_chunks, 0u);
}

TEST_F(Mixer, TwoStreamThreadsFeedItConcurrently) {
  constexpr float kMic = 0.5f, kLoop = 0.001f;
  constexpr int kBlocks = 2000;
  auto feed = [&](MixerSide side, float value) {
    for (int i = 0; i < kBlocks; ++i) mixer->append(side, block(160, value));
  };
  std::thread mic(feed, MixerSide::Mic, kMic);
  std::thread loop(feed, MixerSide::Loopback, kLoop);
  mic.join();
  loop.join();
  std::size_t mic_out = 0, loop_out = 0;
  for (const auto& c : drain(*rx)) {
    if (c[0] != kLoop) mic_out += c.size();
    if (c[0] != kMic) loop_out += c.size();
  }
  auto guard = mixer->state().lock();
  EXPECT_EQ(mic_out + guard->mic_queue.size(), 160u * kBlocks);
  EXPECT_EQ(loop_out + guard->loopback_queue.size(), 160u * kBlocks);
}

TEST_F(Mixer, APoisonedLockDropsLaterBlocks) {
  mixer->append(MixerSide::Mic, block(100, 0.2f));
  EXPECT_THROW(
      {
        auto guard = mixer->state().lock();
        throw std::runtime_error("failed while holding the mixer");
      },
      std::runtime_error);
  ASSERT_TRUE(mixer->state().is_poisoned());
  mixer->append(MixerSide::Mic, block(500, 0.2f));
  mixer->append(MixerSide::Loopback, block(500, 0.2f));
  EXPECT_TRUE(drain(*rx).empty());
  auto guard = mixer->state().lock();
  EXPECT_EQ(guard->mic_queue.size(), 100u);
  EXPECT_TRUE(guard->loopback_queue.empty());
}

TEST_F(Mixer, AGoneReceiverDropsChunksSilently) {
  rx.reset();
  mixer->append(MixerSide::Mic, block(480, 0.2f));
  mixer->append(MixerSide::Loopback, block(100, 0.2f));
  auto guard = mixer->state().lock();
  EXPECT_TRUE(guard->mic_queue.empty());
  EXPECT_EQ(guard->loopback_queue.size(), 100u);
}

// The stream callbacks, fed as the capture streams would feed them.
class StreamCallbacks : public ::testing::Test {
 protected:
  StreamCallbacks() {
    CAPTURE_RUNNING.store(true);
    LAST_MIC_VOLUME_MS.store(0);
    auto [tx, r] = make_channel<AudioChunk>();
    rx = std::make_unique<Receiver<AudioChunk>>(std::move(r));
    auto mixer = std::make_shared<AudioMixer>(tx);
    handle = std::make_shared<testing::RecordingAppHandle>();
    mic = std::make_unique<CallbackContext>(CallbackContext{handle, tx, mixer, 16000, 1, false, &clock});
    loopback = std::make_unique<CallbackContext>(CallbackContext{handle, tx, mixer, 48000, 2, false, &clock});
  }
  ~StreamCallbacks() override { CAPTURE_RUNNING.store(false); }
  void use_mixer() { mic->use_mixer = loopback->use_mixer = true; }
  std::size_t volume_events() { return handle->events_named("mic-volume").size(); }

  testing::ManualClock clock;
  std::shared_ptr<testing::RecordingAppHandle> handle;
  std::unique_ptr<Receiver<AudioChunk>> rx;
  std::unique_ptr<CallbackContext> mic;
  std::unique_ptr<CallbackContext> loopback;
};

TEST_F(StreamCallbacks, NothingHappensWhileCaptureIsStopped) {
  CAPTURE_RUNNING.store(false);
  const std::vector<float> f(960, 0.5f);
  const std::vector<std::int16_t> s(960, 1000);
  on_mic_block_16k(*mic, f);
  on_mic_block(*mic, f);
  on_mic_block(*mic, s);
  on_loopback_block(*loopback, f);
  on_loopback_block(*loopback, s);
  EXPECT_TRUE(handle->events().empty());
  EXPECT_TRUE(drain(*rx).empty());
}

TEST_F(StreamCallbacks, SingleSourceBlocksGoStraightIntoTheChannel) {
  struct Case {
    const char* what;
    std::function<void()> feed;
    AudioChunk expected;
    const char* level;
  };
  const std::vector<float> stereo48 = {0.5f, 0.25f, 9.0f, 9.0f, 9.0f, 9.0f};
  const std::vector<std::int16_t> stereo48_i16 = {32767, -32767, 0, 0};
  const std::vector<Case> cases = {
      {"native mic, unclamped", [&] { on_mic_block_16k(*mic, std::vector<float>{1.5f, -0.5f}); },
       {1.5f, -0.5f}, "1.0"},
      {"mic float, converted", [&] { on_mic_block(*loopback, stereo48); }, {0.375f}, "1.0"},
      {"loopback 16-bit, converted", [&] { on_loopback_block(*loopback, stereo48_i16); }, {0.0f}, "0.70710677"},
      {"mic 16-bit at 16 kHz mono", [&] { on_mic_block(*mic, std::vector<std::int16_t>{-32767, 0}); },
       {-1.0f, 0.0f}, "0.70710677"},
      {"an empty block sends an empty chunk", [&] { on_loopback_block(*loopback, std::vector<float>{}); },
       {}, "0.0"},
  };
  for (const auto& c : cases) {
    clock.wall_ms += 1000;  // past the level throttle
    const std::size_t before = volume_events();
    c.feed();
    const auto chunks = drain(*rx);
    ASSERT_EQ(chunks.size(), 1u) << c.what;
    EXPECT_EQ(chunks[0], c.expected) << c.what;
    ASSERT_EQ(volume_events(), before + 1) << c.what;
    EXPECT_EQ(handle->events_named("mic-volume").back().payload.dump(), c.level) << c.what;
  }
}

TEST_F(StreamCallbacks, TwoStreamsShareOneLevelThrottle) {
  const std::vector<float> f(320, 0.1f);
  for (int k = 0; k < 9; ++k) {
    clock.wall_ms += 10;
    on_mic_block_16k(*mic, f);
    on_loopback_block(*loopback, f);
  }
  // 90 ms of blocks from two streams: events at 10 and 90 ms only.
  EXPECT_EQ(volume_events(), 2u);
  EXPECT_EQ(drain(*rx).size(), 18u);
}

TEST_F(StreamCallbacks, NativeMicSampleOf1Point5ThroughTheMixer) {
  use_mixer();
  loopback->sample_rate = 16000;
  loopback->channels = 1;
  on_mic_block_16k(*mic, std::vector<float>{1.5f, 1.5f});
  on_loopback_block(*loopback, std::vector<float>{0.0f});
  auto chunks = drain(*rx);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0], (AudioChunk{1.0f}));
  // Its side sent alone keeps it as delivered.
  on_mic_block_16k(*mic, std::vector<float>(479, 1.5f));
  chunks = drain(*rx);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0], AudioChunk(480, 1.5f));
}

TEST_F(StreamCallbacks, APoisonedMixerDropsBlocksWhileLevelsGoOn) {
  use_mixer();
  EXPECT_THROW(
      {
        auto guard = mic->mixer->state().lock();
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  for (int k = 0; k < 3; ++k) {
    clock.wall_ms += 100;
    on_mic_block_16k(*mic, std::vector<float>(960, 0.2f));
  }
  EXPECT_TRUE(drain(*rx).empty());
  EXPECT_EQ(volume_events(), 3u);
}

}  // namespace
}  // namespace velmira
