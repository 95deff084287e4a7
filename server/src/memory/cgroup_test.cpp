/*
 * Runs cgroup_limit() on small directory trees that imitate a mounted cgroup file system. Each
 * test writes limit files with put(), then passes the text of a cgroup file to limit_for(), which
 * reads below the temporary root.
 */
#include "memory/cgroup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kord::memory {
namespace {

namespace fs = std::filesystem;

// A cgroup file system laid out in a temporary directory.
class CgroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kord-cgroup-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  void put(const std::string& file, const std::string& text) {
    // `file` must be relative: joining an absolute path would drop root_.
    const fs::path path = fs::path(root_) / file;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text << "\n";
  }
  std::optional<std::uint64_t> limit_for(std::string_view proc_self_cgroup) {
    return cgroup_limit(proc_self_cgroup, root_);
  }

  std::string root_;
};

TEST_F(CgroupTest, UnifiedGroupReadsMemoryMax) {
  put("svc/kord/memory.max", "1073741824");
  EXPECT_EQ(limit_for("0::/svc/kord\n"), 1073741824u);
}

TEST_F(CgroupTest, MaxAndMissingFilesMeanNoLimit) {
  put("svc/memory.max", "max");
  EXPECT_EQ(limit_for("0::/svc\n"), std::nullopt);
  // This group has no directory, and the walk up to the root finds no file there either.
  EXPECT_EQ(limit_for("0::/elsewhere\n"), std::nullopt);
  EXPECT_EQ(limit_for(""), std::nullopt);
}

TEST_F(CgroupTest, AParentsSmallerLimitHolds) {
  put("a/memory.max", "500000");
  put("a/b/memory.max", "max");
  put("a/b/c/memory.max", "900000");
  // c has 900000, b has "max" and is passed over, a has 500000: the least is the grandparent's.
  EXPECT_EQ(limit_for("0::/a/b/c\n"), 500000u);
  put("a/b/c/memory.max", "300000");
  EXPECT_EQ(limit_for("0::/a/b/c\n"), 300000u);
}

TEST_F(CgroupTest, TheRootGroupItself) {
  put("memory.max", "123456");
  EXPECT_EQ(limit_for("0::/\n"), 123456u);
}

TEST_F(CgroupTest, OlderHierarchyReadsLimitInBytes) {
  put("memory/docker/x/memory.limit_in_bytes", "268435456");
  // The first line has the same path but lists no memory controller; the answer comes from the
  // second.
  EXPECT_EQ(limit_for("12:cpu,cpuacct:/docker/x\n4:memory:/docker/x\n"), 268435456u);
  EXPECT_EQ(limit_for("4:blkio,memory:/docker/x\n"), 268435456u);
  // Another controller's line is not the memory one.
  EXPECT_EQ(limit_for("4:memoryx:/docker/x\n"), std::nullopt);
}

TEST_F(CgroupTest, OlderHierarchysNoLimitValue) {
  // This is 2^63 - 4096, far above the 2^60 from which a value counts as no limit.
  put("memory/memory.limit_in_bytes", "9223372036854771712");
  EXPECT_EQ(limit_for("4:memory:/\n"), std::nullopt);
}

TEST_F(CgroupTest, GarbageIsNoLimit) {
  put("g/memory.max", "lots");
  EXPECT_EQ(limit_for("0::/g\n"), std::nullopt);
  // The first line has no colon and the second just one, so neither splits into three fields.
  EXPECT_EQ(limit_for("not a cgroup line\n0:/x\n"), std::nullopt);
}

}  // namespace
}  // namespace kord::memory
