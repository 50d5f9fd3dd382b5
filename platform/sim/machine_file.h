// MachineFile: reads a machine file (TOML) into a validated MachineDesc.
//
// Every problem is reported as a MachineFileError "<file>:<line>: <problem>":
// a file that cannot be read (line 0), a syntax error, an unknown key, a value
// of the wrong type or out of range, a missing required key, clashing adapters
// and EEPROM image files of the wrong size. Loading writes nothing: image files
// that are missing are only noted (image_exists) and created later by Machine.
#pragma once

#include <string>

#include "platform/sim/machine_desc.h"
#include "platform/sim/sim.h"

namespace sim {

class MachineFile {
public:
    static MachineDesc load(const std::string& path);
};

// The error for `problem` at `line` of `file`; the image files and the trace
// report their problems through it too.
MachineFileError file_error(const std::string& file, int line, const std::string& problem);

}  // namespace sim
