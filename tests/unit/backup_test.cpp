// The read-ahead pipeline of the archive writer, and archives written with
// it against the ones a single thread writes.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backup/archive.h"
#include "base/prefetch.h"
#include "support/runner.h"
#include "support/tree.h"

namespace berthstow::backup {
namespace {

using testing::Node;

// Keeps track of how much the pipeline holds at once.
struct Gauge {
  std::atomic<long> items{0}, bytes{0}, maxItems{0}, maxBytes{0};
  void add(long n) {
    long i = ++items, b = bytes += n;
    long m = maxItems;
    while (i > m && !maxItems.compare_exchange_weak(m, i)) {
    }
    m = maxBytes;
    while (b > m && !maxBytes.compare_exchange_weak(m, b)) {
    }
  }
  void remove(long n) {
    --items;
    bytes -= n;
  }
};

struct Job {
  int seq = -1;
  std::size_t size = 0;
  bool loaded = false;
  std::size_t cost() const { return size; }
  void load(char*) {
    // Readers finish out of order.
    std::this_thread::sleep_for(std::chrono::microseconds((seq * 7919) % 200));
    loaded = true;
  }
};

// The archive writer with default options and a writer of its own: the
// work itself, not the command's wrapper over the process-wide state.
Status writeArchive(const std::string& filename, const description::Backup& record) {
  std::unique_ptr<tar::Writer> writer;
  return backupTar(Options{}, writer, filename, record);
}

TEST(Prefetch, ConsumesInOrderWithinTheLimits) {
  const PrefetchLimits limits{8, 64 * 1024, 50, 8, 16 * 1024};
  Gauge gauge;
  std::vector<int> seen;
  Prefetch<Job> p(limits);
  auto st = p.run(
      [&](const Prefetch<Job>::Push& push) -> Status {
        for (int i = 0; i < 2000; ++i) {
          // Every 100th item alone exceeds the byte limit: it waits for an
          // empty pipeline instead of blocking for ever.
          std::size_t size = i % 100 == 99 ? 100 * 1024 : static_cast<std::size_t>(i % 13) * 1024;
          gauge.add(static_cast<long>(size));
          if (!push(Job{i, size})) return fail("stopped");
        }
        return {};
      },
      [&](Job& j) -> Status {
        EXPECT_TRUE(j.loaded) << j.seq;
        seen.push_back(j.seq);
        gauge.remove(static_cast<long>(j.size));
        return {};
      });
  ASSERT_TRUE(st) << st.error().message;
  ASSERT_EQ(seen.size(), 2000u);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(seen[i], i);
  // The gauge counts an item from just before it is handed over until it
  // has been consumed: besides what the pipeline holds, the chunk that the
  // producer fills and the one being consumed.
  EXPECT_LE(gauge.maxItems.load(), 50 + 2 * 8 + 1);
  EXPECT_LE(gauge.maxBytes.load(), 64 * 1024 + 2 * (16 + 100) * 1024);
}

TEST(Prefetch, TheConsumersFailureStopsTheProducer) {
  std::atomic<int> produced = 0;
  bool refused = false;
  Prefetch<Job> p(PrefetchLimits{4, 1 << 20, 16});
  auto st = p.run(
      [&](const Prefetch<Job>::Push& push) -> Status {
        for (int i = 0; i < 100000; ++i) {
          if (!push(Job{i, 1})) {
            refused = true;
            return fail("stopped");
          }
          ++produced;
        }
        return {};
      },
      [&](Job& j) -> Status {
        if (j.seq == 10) return fail("disk full");
        return {};
      });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "disk full");
  EXPECT_TRUE(refused);
  EXPECT_LT(produced.load(), 100000);
}

TEST(Prefetch, TheProducersFailureFollowsWhatItHandedOver) {
  std::vector<int> seen;
  Prefetch<Job> p(PrefetchLimits{3, 1 << 20, 4});
  auto st = p.run(
      [&](const Prefetch<Job>::Push& push) -> Status {
        for (int i = 0; i < 10; ++i) push(Job{i, 1});
        return fail("walk failed");
      },
      [&](Job& j) -> Status {
        seen.push_back(j.seq);
        return {};
      });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "walk failed");
  EXPECT_EQ(seen.size(), 10u);
}

// Runs fn with the calling thread (and the threads it starts) allowed on
// one CPU only, as on a one-core machine.
template <typename Fn>
void onOneCpu(const Fn& fn) {
  cpu_set_t all, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  fn();
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
}

// Every kind of file, and enough files of all sizes, those from 1 MiB on
// included, to fill the pipeline many times over.
std::vector<Node> manyFiles() {
  std::vector<Node> nodes = testing::everyKindOfFile();
  std::mt19937 rnd(14);
  std::string pool(3 << 20, '\0');
  for (auto& c : pool) c = static_cast<char>(rnd());
  for (int d = 0; d < 12; ++d) {
    std::string dir = "many/d" + std::to_string(d);
    if (d == 0) nodes.push_back({Node::Kind::dir, "many", 0755, 0, 0, {1100000000, 0}});
    nodes.push_back({Node::Kind::dir, dir, 0750, 1, 1, {1100000000 + d, 0}});
    for (int f = 0; f < 150; ++f) {
      std::size_t size = f % 50 == 7 ? (1 << 20) + rnd() % (1 << 20) : rnd() % (40 * 1024);
      std::string data = pool.substr(rnd() % (pool.size() - size), size);
      nodes.push_back({Node::Kind::file,
                       dir + "/f" + std::to_string(f),
                       0644,
                       4242,
                       4343,
                       {1000000000 + f, 0},
                       std::move(data)});
    }
  }
  return nodes;
}

// The archive after its description entry, whose time is the time of the run.
std::string pathEntries(const std::string& archive) {
  std::string bytes = testing::readFileOrDie(archive);
  std::size_t size = std::stoul(bytes.substr(124, 11), nullptr, 8);
  return bytes.substr(512 + (size + 511) / 512 * 512);
}

TEST(BackupTar, ReadAheadWritesTheArchiveOneThreadWrites) {
  testing::TempDir dir;
  const std::string a = dir / "a", b = dir / "b";
  ASSERT_EQ(::mkdir(a.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(b.c_str(), 0755), 0);
  testing::makeTree(a, manyFiles());
  testing::makeTree(b, testing::everyKindOfFile());
  // The last file of the first mount lies in its top directory, as the
  // first file of the second does, which the first has not.
  testing::writeFileOrDie(a + "/zz", "the first mount's");
  testing::writeFileOrDie(b + "/aa", "the second mount's");
  // Attributes and an access ACL (user 1000 may read), which readers take
  // from the files they open.
  const char acl[] =
      "\x02\0\0\0"                     // version 2
      "\x01\0\x06\0\xff\xff\xff\xff"   // owner rw-
      "\x02\0\x04\0\xe8\x03\0\0"       // user 1000 r--
      "\x04\0\x04\0\xff\xff\xff\xff"   // group r--
      "\x10\0\x04\0\xff\xff\xff\xff"   // mask r--
      "\x20\0\x04\0\xff\xff\xff\xff";  // other r--
  for (const char* file : {"many/d0/f3", "many/d5/f140", "many/d11/f7"}) {
    const std::string path = a + "/" + file;
    ASSERT_EQ(::setxattr(path.c_str(), "user.note", file, std::strlen(file), 0), 0) << path;
    ASSERT_EQ(::setxattr(path.c_str(), "system.posix_acl_access", acl, sizeof acl - 1, 0), 0)
        << path;
  }
  description::Backup record;
  record.Name = "/web";
  record.Mounts = std::vector<api::MountPoint>(2);
  (*record.Mounts)[0].Source = a;
  (*record.Mounts)[1].Source = b;

  onOneCpu([&] {
    auto st = writeArchive(dir / "one", record);
    ASSERT_TRUE(st) << st.error().message;
  });
  auto st = writeArchive(dir / "many", record);
  ASSERT_TRUE(st) << st.error().message;
  std::string one = pathEntries(dir / "one.tar"), many = pathEntries(dir / "many.tar");
  EXPECT_GT(one.size(), 16u << 20);
  EXPECT_NE(one.find("user:1000:r--"), std::string::npos);
  EXPECT_NE(one.find("SCHILY.xattr.user.note=many/d11/f7"), std::string::npos);
  EXPECT_TRUE(one == many) << "the archives differ from byte "
                           << std::mismatch(one.begin(), one.end(), many.begin()).first -
                                  one.begin();
}

TEST(BackupTar, ReadAheadStopsAtTheFirstFailureAsOneThreadDoes) {
  testing::TempDir dir;
  const std::string a = dir / "a";
  ASSERT_EQ(::mkdir(a.c_str(), 0755), 0);
  testing::makeTree(a, manyFiles());
  description::Backup record;
  record.Mounts = std::vector<api::MountPoint>(2);
  (*record.Mounts)[0].Source = a;
  (*record.Mounts)[1].Source = dir / "missing";
  std::string errors[2];
  onOneCpu([&] {
    auto st = writeArchive(dir / "one", record);
    ASSERT_FALSE(st);
    errors[0] = st.error().message;
  });
  auto st = writeArchive(dir / "many", record);
  ASSERT_FALSE(st);
  errors[1] = st.error().message;
  EXPECT_EQ(errors[0], "lstat " + dir / "missing" + ": No such file or directory");
  EXPECT_EQ(errors[1], errors[0]);
  // Neither leaves an archive behind.
  EXPECT_NE(::access((dir / "one.tar").c_str(), F_OK), 0);
  EXPECT_NE(::access((dir / "many.tar").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace berthstow::backup
