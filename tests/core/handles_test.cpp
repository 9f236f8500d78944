// Open handles: the checks of Open, the handle table and its limit, reads and
// writes through handles (whole-file, stream and buffered), delayed flushes,
// closing and shutdown.
#include "core/handles.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/filesystem.hpp"
#include "core/filesystem_impl.hpp"
#include "core/posix_error.hpp"
#include "core/provider.hpp"
#include "tests/support/eventually.hpp"

namespace orvane::core {
namespace {

using namespace std::chrono_literals;

// Waits that another thread is expected to end are bounded by this, so a
// fault fails the test instead of hanging it.
constexpr auto kGenerousBound = 30s;

const CallerIdentity kRoot{};

template <typename T>
std::string textOf(const Result<T>& r) {
  return r ? "ok" : r.error().message();
}

// The provider behind "api" files: records the payload of every write and
// fails the next `failures` calls with "UNAVAILABLE" (ECOMM).
class recordingProvider : public Provider {
 public:
  std::string ID() const override { return "rec"; }
  Result<ProviderResult> Invoke(const Context&, std::string_view, const ParamMap& params) override {
    std::lock_guard lock(mu_);
    ++calls_;
    cond_.notify_all();
    if (failures_ > 0) {
      --failures_;
      return fail("UNAVAILABLE");
    }
    auto data = params.find("data");
    writes_.emplace_back(data == params.end() ? "" : data->second.as_string().c_str());
    cond_.notify_all();
    return ProviderResult{};
  }

  void failNext(int n) {
    std::lock_guard lock(mu_);
    failures_ = n;
  }
  std::vector<std::string> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // Waits until `n` calls (failed ones included) were made, or the bound.
  void waitForCalls(int n) {
    std::unique_lock lock(mu_);
    cond_.wait_for(lock, kGenerousBound, [&] { return calls_ >= n; });
  }
  // The writes once there are at least `n` of them (or after the bound).
  std::vector<std::string> waitForWrites(std::size_t n) {
    std::unique_lock lock(mu_);
    cond_.wait_for(lock, kGenerousBound, [&] { return writes_.size() >= n; });
    return writes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cond_;
  int failures_ = 0;                 // guarded by mu_
  int calls_ = 0;                    // guarded by mu_
  std::vector<std::string> writes_;  // guarded by mu_
};

MountEntry apiFile(std::optional<WriteBufferPolicy> policy = std::nullopt) {
  MountEntry e;
  e.Kind = KindAPI;
  e.Mode = 0666;
  auto cap = std::make_shared<CapConfig>();
  cap->ProviderID = "rec";
  cap->Action = "write";
  cap->ParamsFn = [](const PathParams&, std::string_view payload, const OpContext&) {
    ParamMap params;
    params["data"] = boost::json::string(payload);
    return Result<ParamMap>(std::move(params));
  };
  e.Ops["write"] = cap;
  e.BufferPolicy = policy;
  return e;
}

WriteBufferPolicy buffered(int maxSize, Duration maxDelay = 0s, bool onNewline = false) {
  return WriteBufferPolicy{WriteBuffered, maxSize, maxDelay, onNewline};
}

MountEntry blob(std::string data, uint32_t mode = 0666) {
  MountEntry e;
  e.Kind = KindBlob;
  e.Mode = mode;
  e.BlobData = std::move(data);
  return e;
}

// A filesystem with the recording provider registered, by default on a clock
// that moves only when told.
class HandleTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(GlobalConfig{}); }

  void reset(GlobalConfig cfg, bool fakeClock = true) {
    fs = NewFS(cfg);
    if (fakeClock) {
      fs->setClock([this] { return FileSystem::Clock::time_point(Duration(clockNs.load())); });
    }
    provider = std::make_shared<recordingProvider>();
    ASSERT_TRUE(fs->RegisterProvider(provider));
  }

  void mount(const std::string& path, const MountEntry& e) {
    auto ok = fs->Mount(path, e);
    ASSERT_TRUE(ok) << path << ": " << ok.error().message();
  }

  std::shared_ptr<Handle> open(std::string_view path, OpenFlags flags = OpenRead | OpenWrite,
                               const CallerIdentity& who = kRoot) {
    auto h = fs->Open(path, flags, who);
    EXPECT_TRUE(h) << path << ": " << h.error().message();
    return h ? *h : nullptr;
  }

  void advance(Duration d) {
    clockNs += d.count();
    impl(*fs).timers().clockAdvanced();
  }

  std::atomic<int64_t> clockNs{1'000'000'000};
  std::shared_ptr<FileSystem> fs;
  std::shared_ptr<recordingProvider> provider;
  const Context bg;
};

TEST_F(HandleTest, OpenChecksInOrder) {
  MountEntry owned = blob("x", 0640);
  owned.UID = 10;
  owned.GID = 20;
  mount("/owned", owned);
  MountEntry hidden = blob("x");
  hidden.Namespace = "b";
  mount("/hidden", hidden);
  mount("/dir", MountEntry{.Kind = std::string(KindDir), .Mode = 0755});

  const CallerIdentity owner{10, 20, ""}, group{11, 20, "a"}, other{12, 21, ""};
  struct Case {
    const char* name;
    std::string path;
    OpenFlags flags;
    CallerIdentity who;
    std::string want;
  };
  const Case cases[] = {
      {"no flags", "/owned", OpenFlags{0}, owner, "EINVAL stat /owned"},
      {"nonblock alone", "/owned", OpenNonBlock, owner, "EINVAL stat /owned"},
      {"flags before the match", "/nowhere", OpenNonBlock, owner, "EINVAL stat /nowhere"},
      {"no mount", "/nowhere", OpenRead, owner, "ENOENT stat /nowhere"},
      {"hidden namespace", "/hidden", OpenRead, group, "ENOENT stat /hidden"},
      {"owner reads and writes", "/owned", OpenRead | OpenWrite, owner, "ok"},
      {"group reads", "/owned", OpenRead, group, "ok"},
      {"group may not write", "/owned", OpenWrite, group, "EACCES write /owned"},
      {"append needs write", "/owned", OpenAppend, group, "EACCES write /owned"},
      {"read is checked first", "/owned", OpenRead | OpenWrite, other, "EACCES read /owned"},
      {"directories open", "/dir", OpenRead, other, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = fs->Open(c.path, c.flags, c.who);
    EXPECT_EQ(textOf(h), c.want);
    if (h) {
      ASSERT_TRUE((*h)->Close(bg));
    }
  }
}

TEST_F(HandleTest, NumbersLimitAndGauge) {
  reset(GlobalConfig{.MaxOpenHandles = 3});
  mount("/f", blob("x"));
  std::vector<std::shared_ptr<Handle>> open3;
  for (int i = 0; i < 3; ++i) open3.push_back(open("/f"));
  EXPECT_EQ(open3[0]->ID(), 1u);
  EXPECT_EQ(open3[2]->ID(), 3u);
  EXPECT_EQ(impl(*fs).handles().Active(), 3);
  EXPECT_NE(fs->Prometheus().find("orvane_handles_active 3\n"), std::string::npos);

  auto refused = fs->Open("/f", OpenRead, kRoot);
  ASSERT_FALSE(refused);
  const PosixError* p = asPosix(refused.error());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Code, Errno::Busy);
  EXPECT_EQ(p->Op, "");
  EXPECT_EQ(p->Path, "");

  ASSERT_TRUE(open3[1]->Close(bg));
  EXPECT_EQ(impl(*fs).handles().Active(), 2);
  auto again = open("/f");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->ID(), 4u);  // numbers keep growing; the refused open took none
  EXPECT_EQ(impl(*fs).handles().snapshot().size(), 3u);
  // Dropping a number twice cannot skew the count.
  impl(*fs).handles().drop(open3[1]->ID());
  EXPECT_EQ(impl(*fs).handles().Active(), 3);
}

TEST_F(HandleTest, ClosedHandleAnswersBusy) {
  mount("/f", blob("x"));
  auto h = open("/f", OpenRead | OpenWrite);
  ASSERT_TRUE(h->Close(bg));
  EXPECT_EQ(impl(*fs).handles().Active(), 0);
  struct Case {
    const char* op;
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {"ReadAll", textOf(h->ReadAll(bg)), "EBUSY read /f"},
      {"Write", textOf(h->Write(bg, "y")), "EBUSY write /f"},
      {"Flush", textOf(h->Flush(bg)), "EBUSY write /f"},
      {"Flock", textOf(h->Flock(bg, LockShared, true)), "EBUSY write /f"},
      {"Funlock", textOf(h->Funlock()), "EBUSY write /f"},
      {"Close", textOf(h->Close(bg)), "EBUSY  /f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST_F(HandleTest, FlagsGateReadsAndWritesAndCallerIsKept) {
  MountEntry owned = blob("old", 0600);
  owned.UID = 7;
  mount("/f", owned);
  const CallerIdentity seven{7, 0, ""};
  auto writer = open("/f", OpenWrite, seven);
  auto reader = open("/f", OpenRead, seven);
  auto appender = open("/f", OpenAppend, seven);

  EXPECT_EQ(textOf(writer->ReadAll(bg)), "EACCES read /f");
  EXPECT_EQ(textOf(reader->Write(bg, "x")), "EACCES write /f");
  // Writes run as the opener, who owns this 0600 file.
  ASSERT_TRUE(appender->Write(bg, "new"));
  EXPECT_EQ(reader->ReadAll(bg).value_or("?"), "new");
  EXPECT_EQ(appender->Caller().UID, 7u);
  EXPECT_EQ(reader->Path(), "/f");
}

TEST_F(HandleTest, HandleOutlivesItsMount) {
  mount("/f", apiFile(buffered(0)));
  auto h = open("/f", OpenWrite);
  ASSERT_TRUE(h->Write(bg, "kept"));
  ASSERT_TRUE(fs->Unmount("/f"));
  mount("/f", blob("replaced"));
  // The handle still buffers by the policy it opened with; the flush goes to
  // whatever the path is now.
  ASSERT_TRUE(h->Close(bg));
  EXPECT_EQ(fs->Read(bg, "/f", kRoot).value_or("?"), "kept");
  EXPECT_TRUE(provider->writes().empty());
}

TEST_F(HandleTest, BufferedWritesFlushAtTheThreshold) {
  struct Case {
    const char* name;
    int maxSize;
    std::vector<std::string> payloads;
    std::vector<std::string> want;  // the flushed writes
  };
  const std::string almost(65535, 'a');
  const Case cases[] = {
      {"default threshold, one byte short", 0, {almost}, {}},
      {"default threshold reached", 0, {almost, "b"}, {almost + "b"}},
      {"configured threshold", 4, {"abc", "de", "f"}, {"abcde"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset(GlobalConfig{});
    mount("/f", apiFile(buffered(c.maxSize)));
    auto h = open("/f", OpenWrite);
    for (const std::string& p : c.payloads) ASSERT_TRUE(h->Write(bg, p));
    EXPECT_EQ(provider->writes(), c.want);
    EXPECT_EQ(impl(*fs).timers().pending(), 0u);  // no delay configured, no timer
  }
}

TEST_F(HandleTest, NewlineFlushesUpToTheLastLineFeed) {
  mount("/f", apiFile(buffered(0, 0s, /*onNewline=*/true)));
  auto h = open("/f", OpenWrite);
  ASSERT_TRUE(h->Write(bg, "a\nb"));
  EXPECT_EQ(provider->writes(), (std::vector<std::string>{"a\n"}));
  ASSERT_TRUE(h->Write(bg, "c\nd\n"));
  EXPECT_EQ(provider->writes(), (std::vector<std::string>{"a\n", "bc\nd\n"}));
  ASSERT_TRUE(h->Write(bg, "tail"));
  ASSERT_TRUE(h->Close(bg));
  EXPECT_EQ(provider->writes().back(), "tail");
}

TEST_F(HandleTest, FailedFlushKeepsBytesForTheNextTry) {
  mount("/f", apiFile(buffered(0, 0s, /*onNewline=*/true)));
  auto h = open("/f", OpenWrite);
  provider->failNext(1);
  EXPECT_EQ(textOf(h->Write(bg, "one\n")), "ECOMM write /f: UNAVAILABLE");
  EXPECT_TRUE(provider->writes().empty());
  // The line feed held since the failure is found again by a later write.
  ASSERT_TRUE(h->Write(bg, "two"));
  EXPECT_EQ(provider->writes(), (std::vector<std::string>{"one\n"}));
  provider->failNext(1);
  EXPECT_FALSE(h->Flush(bg));
  ASSERT_TRUE(h->Flush(bg));
  EXPECT_EQ(provider->writes(), (std::vector<std::string>{"one\n", "two"}));
}

TEST_F(HandleTest, CloseReturnsItsFailedFlush) {
  mount("/f", apiFile(buffered(0)));
  auto h = open("/f", OpenWrite);
  ASSERT_TRUE(h->Write(bg, "lost"));
  provider->failNext(1);
  EXPECT_EQ(textOf(h->Close(bg)), "ECOMM write /f: UNAVAILABLE");
  EXPECT_EQ(impl(*fs).handles().Active(), 0);
  EXPECT_EQ(textOf(h->Flush(bg)), "EBUSY write /f");
  EXPECT_TRUE(provider->writes().empty());
}

TEST_F(HandleTest, BufferedBytesAreNotReadable) {
  MountEntry e = blob("old");
  e.BufferPolicy = buffered(0);
  mount("/f", e);
  auto h = open("/f");
  ASSERT_TRUE(h->Write(bg, "new"));
  EXPECT_EQ(h->ReadAll(bg).value_or("?"), "old");
  ASSERT_TRUE(h->Flush(bg));
  EXPECT_EQ(h->ReadAll(bg).value_or("?"), "new");
}

TEST_F(HandleTest, DelayRunsFromTheFirstBufferedWrite) {
  mount("/f", apiFile(buffered(0, 10s)));
  auto h = open("/f", OpenWrite);
  ASSERT_TRUE(h->Write(bg, "a"));
  EXPECT_EQ(impl(*fs).timers().pending(), 1u);
  advance(6s);
  ASSERT_TRUE(h->Write(bg, "b"));  // does not restart the delay
  EXPECT_EQ(impl(*fs).timers().pending(), 1u);
  EXPECT_TRUE(provider->writes().empty());
  advance(4s);
  EXPECT_EQ(provider->waitForWrites(1), (std::vector<std::string>{"ab"}));
  ASSERT_TRUE(h->Close(bg));
  EXPECT_EQ(provider->writes().size(), 1u);
}

TEST_F(HandleTest, FlushStopsThePendingDelay) {
  mount("/f", apiFile(buffered(0, 10s)));
  auto h = open("/f", OpenWrite);
  ASSERT_TRUE(h->Write(bg, "a"));
  ASSERT_TRUE(h->Flush(bg));
  EXPECT_EQ(impl(*fs).timers().pending(), 0u);
  // The next buffered write starts a fresh delay, counted from now.
  advance(5s);
  ASSERT_TRUE(h->Write(bg, "b"));
  advance(5s);
  ASSERT_TRUE(h->Write(bg, "c"));
  advance(5s);
  EXPECT_EQ(provider->waitForWrites(2), (std::vector<std::string>{"a", "bc"}));
}

TEST_F(HandleTest, FailedDelayedFlushIsRetriedAfterAnotherDelay) {
  mount("/f", apiFile(buffered(0, 1s)));
  auto h = open("/f", OpenWrite);
  provider->failNext(1);
  ASSERT_TRUE(h->Write(bg, "a"));
  advance(1s);
  provider->waitForCalls(1);
  // The failed flush re-arms the delay; wait until it has.
  ASSERT_TRUE(orvane::testing::eventually([&] { return impl(*fs).timers().pending() == 1; }));
  EXPECT_TRUE(provider->writes().empty());
  advance(1s);
  EXPECT_EQ(provider->waitForWrites(1), (std::vector<std::string>{"a"}));
}

TEST_F(HandleTest, StreamHandlesUseTheRingDirectly) {
  MountEntry s;
  s.Kind = KindStream;
  s.Mode = 0666;
  s.Stream = StreamConfig{8, BackpressureBlock, 4};
  s.BufferPolicy = buffered(100);  // streams are never buffered
  mount("/s", s);
  auto streamEvents = std::make_shared<std::atomic<int>>(0);
  fs->RegisterNotifier([streamEvents](const Event& e) { *streamEvents += e.Kind == EventWrite; },
                       "/s");

  auto writer = open("/s", OpenWrite | OpenNonBlock);
  auto reader = open("/s", OpenRead | OpenNonBlock);
  ASSERT_TRUE(writer->Write(bg, "abcdef"));
  EXPECT_EQ(reader->ReadAll(bg).value_or("?"), "abcd");  // one chunk per read
  EXPECT_EQ(reader->ReadAll(bg).value_or("?"), "ef");
  EXPECT_EQ(textOf(reader->ReadAll(bg)), "EAGAIN read ");

  // A full ring refuses a non-blocking writer; what fitted stays written.
  EXPECT_EQ(textOf(writer->Write(bg, "0123456789")), "EAGAIN write ");
  EXPECT_EQ(impl(*fs).streams().size("/s"), 8);
  EXPECT_EQ(streamEvents->load(), 0);
}

TEST_F(HandleTest, BlockingStreamWriteDeliversEveryChunk) {
  MountEntry s;
  s.Kind = KindStream;
  s.Mode = 0666;
  s.Stream = StreamConfig{4, BackpressureBlock, 3};
  mount("/s", s);
  auto writer = open("/s", OpenWrite);
  auto reader = open("/s", OpenRead);
  const std::string payload = "the quick brown fox";
  auto [ctx, cancel] = withTimeout(bg, kGenerousBound);
  std::thread t([&, ctx = ctx] { EXPECT_TRUE(writer->Write(ctx, payload)); });
  std::string got;
  while (got.size() < payload.size()) {
    auto chunk = reader->ReadAll(ctx);
    ASSERT_TRUE(chunk) << chunk.error().message();
    ASSERT_LE(chunk->size(), 3u);
    got += *chunk;
  }
  t.join();
  EXPECT_EQ(got, payload);
}

TEST_F(HandleTest, ShutdownClosesHandlesWhileTheContextLives) {
  mount("/f", apiFile(buffered(0)));
  auto h = open("/f", OpenWrite);
  ASSERT_TRUE(h->Write(bg, "pending"));
  {
    auto [ended, cancel] = withCancel(bg);
    cancel();
    EXPECT_EQ(textOf(fs->Shutdown(ended)), "context canceled");
    EXPECT_EQ(impl(*fs).handles().Active(), 1);
  }
  ASSERT_TRUE(fs->Shutdown(bg));
  EXPECT_EQ(impl(*fs).handles().Active(), 0);
  EXPECT_EQ(provider->writes(), (std::vector<std::string>{"pending"}));
  EXPECT_EQ(textOf(h->Close(bg)), "EBUSY  /f");
}

TEST_F(HandleTest, CloseAllAndDestructionFlushEveryHandle) {
  mount("/f", apiFile(buffered(0, 1h)));
  auto a = open("/f", OpenWrite), b = open("/f", OpenWrite);
  ASSERT_TRUE(a->Write(bg, "a"));
  ASSERT_TRUE(b->Write(bg, "b"));
  fs->CloseAllHandles();
  EXPECT_EQ(impl(*fs).handles().Active(), 0);
  EXPECT_EQ(impl(*fs).timers().pending(), 0u);
  EXPECT_EQ(provider->writes().size(), 2u);

  auto c = open("/f", OpenWrite);
  ASSERT_TRUE(c->Write(bg, "c"));
  fs.reset();
  EXPECT_EQ(provider->writes().back(), "c");
  // The handle outlives its filesystem but can no longer reach it.
  EXPECT_EQ(textOf(c->Write(bg, "d")), "EBUSY write /f");
}

// Many threads open, write, flush and close handles on one buffered path
// while delayed flushes fire: every line arrives exactly once.
TEST_F(HandleTest, StressOpenWriteFlushCloseOnOnePath) {
  // Fewer handles than threads, so opens also meet the limit; delays run on
  // the real clock, so timers race the rest.
  reset(GlobalConfig{.MaxOpenHandles = 4}, /*fakeClock=*/false);
  mount("/f", apiFile(buffered(64, 200us, /*onNewline=*/false)));
  constexpr int kThreads = 6, kRounds = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A refused open retries its round, within a fixed number of attempts.
      for (int i = 0, attempts = 0; i < kRounds && attempts < kRounds * 1000; ++attempts) {
        auto h = fs->Open("/f", OpenWrite, kRoot);
        if (!h) {
          EXPECT_EQ(textOf(h), "EBUSY  ");
          std::this_thread::yield();
          continue;
        }
        std::string line = "t" + std::to_string(t) + "-" + std::to_string(i) + ";";
        EXPECT_TRUE((*h)->Write(bg, line));
        if (i % 3 == 0) {
          EXPECT_TRUE((*h)->Flush(bg));
        }
        if (i % 5 == 0) std::this_thread::sleep_for(100us);  // let a delay fire
        EXPECT_TRUE((*h)->Close(bg));
        ++i;
      }
    });
  }
  for (auto& t : threads) t.join();
  std::multiset<std::string> lines;
  for (const std::string& w : provider->writes()) {
    for (size_t pos = 0; pos < w.size();) {
      size_t end = w.find(';', pos);
      ASSERT_NE(end, std::string::npos) << "a write split a line: " << w;
      lines.insert(w.substr(pos, end - pos));
      pos = end + 1;
    }
  }
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kRounds));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_EQ(lines.count("t" + std::to_string(t) + "-" + std::to_string(i)), 1u);
    }
  }
  EXPECT_EQ(impl(*fs).handles().Active(), 0);
}

// A delayed flush firing while the handle closes flushes the bytes once:
// either the timer or Close writes them, never both.
TEST_F(HandleTest, StressDelayRacingClose) {
  reset(GlobalConfig{}, /*fakeClock=*/false);
  mount("/f", apiFile(buffered(0, 20us)));
  constexpr int kRounds = 400;
  for (int i = 0; i < kRounds; ++i) {
    auto h = open("/f", OpenWrite);
    ASSERT_TRUE(h->Write(bg, "x"));
    // Varying pauses move Close before, across and after the delay.
    for (int k = 0; k < i % 7; ++k) std::this_thread::yield();
    ASSERT_TRUE(h->Close(bg));
  }
  EXPECT_EQ(provider->writes().size(), static_cast<size_t>(kRounds));
  EXPECT_EQ(impl(*fs).timers().pending(), 0u);
}

}  // namespace
}  // namespace orvane::core
