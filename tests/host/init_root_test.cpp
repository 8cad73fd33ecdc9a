// `tcapi init-root`: the simulated appliance layout the platform reads. What
// the demo's interfaces and keys mean is seen through the host's endpoints.
#include "host_test_util.h"

using tcsupport::ReadFile;
using tcsupport::RunTcapi;

namespace {

TEST(InitRoot, MakesAndCompletesRootsAndRefusesOtherPlaces) {
  tcsupport::TempDir parent, busy, blocked;
  const std::string root = parent.Join("a/b/root");  // parents are created too
  ASSERT_EQ(RunTcapi({"init-root", root}).exitCode, 0);
  for (const char* dir : {"etc/tc", "run/tc"}) EXPECT_TRUE(tcsupport::IsDir(root + "/" + dir));
  EXPECT_EQ(ReadFile(root + "/etc/orviinfo.conf"), "");
  EXPECT_FALSE(tcsupport::PathExists(root + "/sys/class/net/eth0"));

  tcsupport::WriteFile(root + "/etc/orviinfo.conf", "net_topology=bridge\n");
  tcsupport::WriteFile(root + "/etc/tc/eth0", "kept\n");
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(RunTcapi({"init-root", root, "--demo"}).exitCode, 0) << run;
    EXPECT_EQ(ReadFile(root + "/etc/orviinfo.conf"), "net_topology=bridge\n");
    EXPECT_EQ(ReadFile(root + "/etc/tc/eth0"), "kept\n");
    EXPECT_TRUE(tcsupport::IsDir(root + "/sys/class/net/br0/bridge"));
  }
  tcsupport::WriteFile(busy.Join("notes.txt"), "mine\n");
  // A root whose sys/ is taken by a file: its sys/class cannot be made.
  RunTcapi({"init-root", blocked.path()});
  tcsupport::RemoveTree(blocked.Join("sys"));
  tcsupport::WriteFile(blocked.Join("sys"), "");
  const struct {
    std::vector<std::string> args;
    const char* fragment;
  } cases[] = {
      {{"init-root", busy.path(), "--demo"}, "not an appliance root"},
      {{"init-root", busy.Join("notes.txt")}, "not a directory"},
      {{"init-root", busy.Join("notes.txt/sub")}, "notes.txt"},
      {{"init-root", blocked.path()}, "sys: Not a directory"},
      {{"init-root"}, "DIR"},
  };
  for (const auto& c : cases) hosttest::ExpectOneLine(RunTcapi(c.args), 2, c.fragment);
  EXPECT_EQ(tcsupport::Run({"/bin/ls", busy.path()}).out, "notes.txt\n");
  EXPECT_EQ(ReadFile(busy.Join("notes.txt")), "mine\n");
}

}  // namespace
