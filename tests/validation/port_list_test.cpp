/*
 * Tests the port list normaliser and the SELF port checker through the fixture's handler `h`.
 * `Normalize::Run` wraps `PortsFormatNormalize`, which returns the joined text in a heap buffer
 * that `Run` frees. The cases check three things. Only the ends of each comma-separated item are
 * trimmed. Each injected platform or allocation failure gives -1, exactly one log line and
 * `szListsOut` back at 0. `PortsSELFCheck` accepts plain ports or one ordered range and refuses
 * anything else with a single format line.
 */
#include <stdlib.h>

#include <functional>

#include "validation_fixture.h"

namespace {

struct NormCase {
  const char* in;
  const char* out;
};

class Normalize : public ValidationTest {
 protected:
  // Runs the normaliser and hands back its text; the buffer is the caller's.
  int Run(const char* in, std::string* text) {
    char* buf = nullptr;
    int size = 0;
    // `text` may be null: the failure cases pass nullptr and only care that the buffer is freed.
    int rc = h.PortsFormatNormalize(in, &buf, &size);
    if (buf) {
      if (text) *text = buf;
      // The reported size is at least 1024 even for short or empty output such as "", so it is not
      // the length of the text.
      EXPECT_GE(size, 1024);
      free(buf);
    }
    return rc;
  }
};

// Blanks inside an item, as in "1000 - 2000", are kept, and so are empty items, so ",,," comes
// back unchanged; validity is left to the checker.
TEST_F(Normalize, TrimsOnlyTheEndsOfItems) {
  const NormCase cases[] = {
      {"80 , 443 ,777", "80,443,777"},
      {"1000 - 2000", "1000 - 2000"},
      {"\t80\t,\n443 ", "80,443"},
      {" cifs ", "cifs"},
      {"", ""},
      {",,,", ",,,"},
      {"80, ,443", "80,,443"},
      {"80,443", "80,443"},
  };
  for (const auto& c : cases) {
    std::string out = "(none)";
    EXPECT_EQ(Run(c.in, &out), 0) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
  EXPECT_TRUE(fake::LogBodies().empty());
}

TEST_F(Normalize, PlatformFailuresAreLoggedAndReleased) {
  struct Case {
    const char* name;
    std::function<void()> inject;
    Lines lines;
  };
  // Each case breaks one call. "trim" fails the second `OLIBCStrTrimSpace` call, which is why its
  // line names the second item " 443".
  const Case cases[] = {
      {"alloc",
       [] { fake::FailCall("OLIBCSzListAlloc"); },
       {"Failed to allocate list[0x0201 OLIBCSzListAlloc:1]"}},
      {"strtok",
       [] { fake::FailCall("OLIBCStrTok"); },
       {"Failed to strtok ports (80, 443)[0x0201 OLIBCStrTok:1]"}},
      {"trim",
       [] { fake::FailCall("OLIBCStrTrimSpace", 2); },
       {"Failed to OLIBCStrTrimSpace ( 443)[0x0201 OLIBCStrTrimSpace:1]"}},
      {"join",
       [] { fake::FailCall("OLIBCSzListJoin"); },
       {"Failed to OLIBCSzListJoin()[0x0201 OLIBCSzListJoin:1]"}},
      {"malloc", [] { tcalloc::FailAfter(0); }, {"Failed to alloc memory" + kNoErr}},
  };
  for (const auto& c : cases) {
    fake::Reset();
    c.inject();
    EXPECT_EQ(Run("80, 443", nullptr), -1) << c.name;
    EXPECT_EQ(fake::LogBodies(), c.lines) << c.name;
    EXPECT_EQ(fake::S().szListsOut, 0) << c.name;
    // This undoes the malloc injection so that the next case allocates normally.
    tcalloc::FailAfter(-1);
  }
  // The failed allocation leaves the out-of-memory error for the callers' lines.
  EXPECT_EQ(OLIBCErrGet(), 0x0200);
  // `fake::Reset` at the start of each case clears the call log, so only the final malloc case's
  // error call is left: 512, which is 0x0200.
  EXPECT_STREQ(OLIBCErrorGetFile(), "port_list.cpp");
  EXPECT_EQ(fake::CallsOf("OLIBCErrSetEx"), Lines{"OLIBCErrSetEx(512)"});
}

TEST_F(ValidationTest, SelfCheckAcceptsPortsAndOneOrderedRange) {
  // The empty list, duplicate ports and a range whose ends are equal all pass.
  const char* good[] = {"80,443", "65535", "0", "", "1000-2000", "1000-1000", "80,80,22"};
  for (const char* list : good) EXPECT_EQ(h.PortsSELFCheck(list), 0) << list;
  EXPECT_TRUE(fake::LogBodies().empty());
}

TEST_F(ValidationTest, SelfCheckRefusals) {
  const std::string num = " 0 <= port number < 65536 " + kNoErr;
  const std::string single =
      " You can input just one port range setting without other ports" + kNoErr;
  const struct {
    const char* list;
    std::string line;
  } cases[] = {
      {"65536", "Format error! (65536)" + num},
      {"2000-1000", "Format error! (2000) must <= (1000)" + kNoErr},
      {"80,1000-2000", "Format error! (1000-2000)" + single},
      {"1000-2000,80", "Format error! (1000-2000)" + single},
      {"99999,1000-2000", "Format error! (99999)" + num},
      {"-1", "Format error! ()" + num},                // empty low end
      {"abc-70000", "Format error! (70000)" + num},    // high end is looked at first
      {"1000-", "Format error! ()" + num},             // empty high end, before the low one
      {"1000 - 2000", "Format error! ( 2000)" + num},  // blanks inside stay
      {"1-2-3", "Format error! (2-3)" + num},
      {"+80", "Format error! (+80)" + num},
      {"8 0", "Format error! (8 0)" + num},
      {",,,", "Format error! ()" + num},
      {"80,http", "Format error! (http)" + num},
  };
  // Each refusal writes exactly one line, naming the item at fault as the checker split it.
  for (const auto& c : cases) {
    fake::Reset();
    EXPECT_EQ(h.PortsSELFCheck(c.list), -1) << c.list;
    EXPECT_EQ(fake::LogBodies(), Lines{c.line}) << c.list;
  }
}

}  // namespace
