// Summaries of a device's tree. testdata/tree_*.txt are tc's listings of one
// device recorded from a kernel: right after a two-rule batch (applied), then
// after each change the file is named for.
#include <gtest/gtest.h>

#include "golden_cases.h"
#include "tctree.h"

namespace {

std::string Recorded(const std::string& name) {
  const std::string text = tctest::TestData("tree_" + name + ".txt");
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST(TreeDifference, TellsWhatChangedAndNothingElse) {
  const std::string applied = Recorded("applied");
  // The classes as HTB may list them after one was removed and added again.
  const std::string classes =
      "class htb 1:11 parent 1:1 leaf 11: prio 0 rate 1600Kbit ceil 1Gbit"
      " burst 15139b cburst 625000b \n";
  const std::string reordered = Replace(applied, classes, "") + classes;
  const struct {
    std::string expected;  // the tree right after the batch
    std::string actual;    // what the kernel shows later
    std::string difference;
  } cases[] = {
      {applied, Recorded("ingress"), ""},
      {applied,
       Replace(Replace(applied, "refcnt 3", "refcnt 2"), "direct_packets_stat 0",
               "direct_packets_stat 42"),
       ""},
      {applied, reordered, ""},
      {applied, Recorded("class_changed"), "a class, qdisc or filter was changed"},
      // The TCP filter's source match moved to the UDP one.
      {applied,
       Replace(Replace(applied, "  match 0a000000/ff000000 at 16\n", ""),
               "00110000/00ff0000 at 8\n",
               "00110000/00ff0000 at 8\n  match 0a000000/ff000000 at 16\n"),
       "a class, qdisc or filter was changed"},
      {applied, Recorded("filter_deleted"), "7 filters instead of 8"},
      {applied, Recorded("qdisc_deleted"), "the kernel's default qdisc replaced the rules' tree"},
      {applied, Recorded("foreign_root"), "the root qdisc is pfifo 5:, not htb 1:"},
      {applied, "", "the kernel's default qdisc replaced the rules' tree"},  // device down
      // A device without rules runs the kernel's default qdisc, up or down.
      {"", Recorded("qdisc_deleted"), ""},
      {Recorded("qdisc_deleted"), Recorded("foreign_root"), "a pfifo 5: qdisc was added"},
  };
  for (const auto& c : cases) {
    const tctree::Summary expected = tctree::Read(c.expected);
    EXPECT_EQ(tctree::Difference(expected, tctree::Read(c.actual)), c.difference)
        << "expected:\n"
        << c.expected << "actual:\n"
        << c.actual;
  }
}

TEST(TreeSummary, RoundTripsThroughItsFileAndRefusesOtherText) {
  const tctree::Summary applied = tctree::Read(Recorded("applied"));
  EXPECT_EQ(applied.root, "qdisc htb 1: root r2q 10 default 0x2 direct_qlen 1000");
  tctree::Summary back;
  for (const tctree::Summary& s : {applied, tctree::Read("")}) {
    ASSERT_TRUE(tctree::Parse(tctree::Format(s), &back)) << tctree::Format(s);
    EXPECT_EQ(tctree::Format(back), tctree::Format(s));
  }
  const std::string good = tctree::Format(applied);
  const std::string refused[] = {
      "",
      Replace(good, "orvi-tc-tree 1", "orvi-tc-tree 2"),
      Replace(good, "hash ", "hash x"),
      Replace(good, "classes 4", "classes -4"),
      Replace(good, "classes", "filters"),  // a count under another's name
      Replace(good, "filters 8\n", ""),
      good + "more\n",
  };
  for (const std::string& text : refused) EXPECT_FALSE(tctree::Parse(text, &back)) << text;
}

}  // namespace
