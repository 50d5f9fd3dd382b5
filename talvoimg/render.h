// What talvoimg prints: the decoded image and the differences, as text for
// people and as JSON for programs.
#pragma once

#include <ostream>
#include <string>

#include "talvoimg/check.h"
#include "talvoimg/decode.h"
#include "talvoimg/diff.h"

namespace tv::talvoimg {

void print_show(std::ostream& out, const std::string& file, const Decoded& d);
void print_show_json(std::ostream& out, const std::string& file, const Decoded& d);
void print_check(std::ostream& out, const std::string& file, const CheckReport& r);
void print_check_json(std::ostream& out, const std::string& file, const CheckReport& r);
void print_diff(std::ostream& out, const DiffResult& r);
void print_diff_json(std::ostream& out, const std::string& a, const std::string& b,
                     bool ignore_board, const DiffResult& r);
// "offset 0x4a: SN has 12 bytes; ..."
std::string finding_line(const Finding& f);

}  // namespace tv::talvoimg
