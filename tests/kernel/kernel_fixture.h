// Base fixture of the kernel tests: skips visibly without root or namespace
// support, builds the topology of netns_env.h and points ORVI_ROOT at a
// fresh appliance root (where kernel-mode applies keep their last good batch).
#ifndef TC_TESTS_KERNEL_KERNEL_FIXTURE_H
#define TC_TESTS_KERNEL_KERNEL_FIXTURE_H

#include <stdlib.h>

#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "netns_env.h"

namespace kerneltest {

const char kRules[] = "ORVI.Core.Network.TrafficControl.Rules";
const char kRouterRules[] = "ORVI.Core.Network.TrafficControl.RouterRules";

inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = KernelTestsUnavailable();
    if (why.empty()) {
      topo_.reset(new Topology);
      if (!topo_->Create(&why)) {
        why = "no usable network namespaces: " + why;
      } else {
        why = topo_->TrafficControlUnavailable();
        if (!why.empty()) why = "the kernel lacks HTB, u32 or pfifo: " + why;
      }
    }
    if (!why.empty()) {
      std::fprintf(stderr, "SKIPPED: %s\n", why.c_str());
      topo_.reset();  // removes whatever was made
      GTEST_SKIP() << "SKIPPED: " << why;
    }
    root_.reset(new ApplianceRoot({{"br0", 125000}}));
    setenv("ORVI_ROOT", root_->dir().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ORVI_ROOT");
    root_.reset();
    topo_.reset();
  }

  Topology& topo() { return *topo_; }
  const ApplianceRoot& root() { return *root_; }

  // `tcapi call` inside the appliance namespace, in kernel mode on `in`
  // (the fixture's root when null).
  ProcResult Call(const std::string& api, const char* method, const std::string& params,
                  const ApplianceRoot* in = nullptr) {
    if (in == nullptr) in = root_.get();
    return topo_->Exec(topo_->R(),
                       {tcsupport::TcapiPath(), "call", api, method, params, "--root", in->dir()},
                       in->KernelEnv());
  }

 private:
  std::unique_ptr<Topology> topo_;
  std::unique_ptr<ApplianceRoot> root_;
};

}  // namespace kerneltest

#endif
