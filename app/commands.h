// The step sequence of each command code.
#pragma once

namespace tv::talvovpd {

// Runs the steps of `opcode` (after sizing; before the identity lines).
void RunCommand();

}  // namespace tv::talvovpd
