// progress: the run's progress as lines for a program that watches it (a
// production station), on the descriptor that the environment variable
// TALVOVPD_PROGRESS_FD names. Each line is "<phase> <percent>\n":
//
//   sizing 0        the EEPROM's size is being detected
//   image 0         the RAW file is read, or the MAC address patched in
//   reading P       the EEPROM is read (also to verify or compare it)
//   programming P   the image is written (each double word read back)
//   verifying P     the EEPROM is read back and compared after programming
//   loader 0        the configuration loader restarts the adapter
//   done 100        the run finished successfully (its finish line)
//
// P is the part of the phase's EEPROM transfer done so far, 0 to 100. A
// phase's first line has 0; another follows only when the percent has grown
// by at least 1, so a phase writes at most 101 lines. Without the variable,
// or when it does not name a descriptor open for writing, nothing is
// written; a stream whose reader went away is given up, never the run. The
// console output is the same with and without the stream.
#pragma once

namespace tv::progress {

// Takes the descriptor from the environment (program start).
void open_from_environment();
// A phase begins; `bytes` is the size of its EEPROM transfer (0: none).
void phase(const char* name, int bytes = 0);
// `bytes` more of the phase's transfer are done.
void advance(int bytes);
// The run finished successfully.
void finish();
// Forgets the stream (program start, tests).
void reset_state();

}  // namespace tv::progress
