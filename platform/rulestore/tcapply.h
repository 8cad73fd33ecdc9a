// Applying the batches of one reload to their devices, all or none.
#ifndef ORVI_TCAPPLY_H
#define ORVI_TCAPPLY_H

#include <string>
#include <vector>

#include "tcgen.h"

namespace tcgen {

struct DeviceBatch {
  std::string device;
  std::string batch;
};

// Applies every batch (distinct devices). Kernel: the devices are locked in
// name order, each one's last good batch is kept in memory, and the new last
// good batches are written only once every device took its batch; when a
// device refuses, it and every device changed before it go back to their
// last good batch (or the default qdisc when there was none). Plan: the
// batch files are written the same way, and put back when one fails.
// 0, or negative with an error recorded and logged.
int ApplyAll(const std::vector<DeviceBatch>& batches, ApplyMode mode);

}  // namespace tcgen

#endif
