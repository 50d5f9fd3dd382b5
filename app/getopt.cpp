/*
 * Scans argv one option letter per call. The position inside an element is kept between calls, so
 * "-vw" yields 'v' and then 'w', and optind moves on only once an element is used up. This state
 * is shared by the whole program, so a second scan needs reset_state() first.
 */
#include "app/getopt.h"

#include <cstring>

namespace tv::getopt {

int optind = 1;
const char* optarg = nullptr;
int optopt = 0;

namespace {

const char kEmpty[] = "";
const char* place = kEmpty;  // scan position inside the current element

bool is_prefix(char c) {
    return c == '-' || c == '/';
}

// Moves to the next element of argv. Returns false when the options end.
bool next_element(int argc, char* const* argv) {
    if (optind >= argc) return false;
    place = argv[optind];
    if (!is_prefix(*place)) {
        place = kEmpty;
        return false;
    }
    ++place;
    // A lone "-" or "/" ends the options and stays in place as the first operand.
    if (*place == '\0') {
        place = kEmpty;
        return false;
    }
    // A "--" also ends the options, but is stepped over.
    if (*place == '-') {
        ++optind;
        place = kEmpty;
        return false;
    }
    return true;
}

// The option at optopt takes an argument; `optional` for '*'.
int take_argument(int argc, char* const* argv, bool optional) {
    // The rest of the element is the argument: "-fname" gives "name". Otherwise the next element
    // is taken.
    if (*place != '\0') {
        if (is_prefix(*place)) return '?';
        optarg = place;
    } else {
        ++optind;
        if (optind >= argc) {
            place = kEmpty;
            if (optional) {
                optarg = nullptr;
                return optopt;
            }
            ++optind;
            return '?';
        }
        optarg = argv[optind];
        if (is_prefix(*optarg)) {
            if (!optional) return '?';
            // optind already points at this element, so the next call reads it as an option.
            optarg = nullptr;
            place = kEmpty;
            return optopt;
        }
    }
    place = kEmpty;
    ++optind;
    return optopt;
}

}  // namespace

int getopt(int argc, char* const* argv, const char* options) {
    if (*place == '\0' && !next_element(argc, argv)) return -1;
    optopt = static_cast<unsigned char>(*place++);
    const char* entry = optopt ? std::strchr(options, optopt) : nullptr;
    // ':' and '*' are markers in the option string, so they can't be option letters themselves.
    if (optopt == ':' || optopt == '*' || entry == nullptr) {
        if (*place == '\0') ++optind;
        return '?';
    }
    if (entry[1] != ':' && entry[1] != '*') {
        optarg = nullptr;
        if (*place == '\0') ++optind;
        return optopt;
    }
    return take_argument(argc, argv, entry[1] == '*');
}

void reset_state() {
    optind = 1;
    optarg = nullptr;
    optopt = 0;
    place = kEmpty;
}

}  // namespace tv::getopt
