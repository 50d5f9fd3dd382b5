// The bench machines, made from the latency model's machine file: one
// adapter with an EEPROM of a chosen size (with the model's transfer times or
// with none), and a machine with many adapters for the listing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "bench/bound.h"

namespace bench {

// The host a bench machine runs on: how late its sleeps come back (the
// simulated host's sleep keys), or the real host's own sleeps.
struct HostSetting {
    const char* name;
    uint32_t overshoot_us = 0;   // median lateness
    uint32_t jitter_us = 0;      // spread of the ordinary lateness, +-
    uint32_t outlier_every = 0;  // one outlier in each run of this many sleeps
    uint32_t outlier_us = 0;     // the outlier's lateness
    bool real = false;           // the host's real sleeps instead
};

// Sleeps that end on time; a host as this PC's typical lateness (its median
// and spread, and a wake-up now and then as late as it was seen); a loaded
// host; the host's own sleeps.
inline constexpr HostSetting kExact{"exact"};
inline constexpr HostSetting kTypical{"typical", 60, 20, 200, 400};
inline constexpr HostSetting kLoaded{"loaded", 150, 50, 200, 2000};
inline constexpr HostSetting kRealHost{"real host", 0, 0, 0, 0, true};
// Every sleep 140 us late, no spread: a host whose lateness is close to the
// EEPROM's read time.
inline constexpr HostSetting kConstant140{"constant 140 us", 140};

class BenchMachines {
public:
    // Reads the model machine file (examples/latency-24cxx.toml); throws
    // std::runtime_error when it is missing or malformed.
    BenchMachines(const std::filesystem::path& model_file, const std::filesystem::path& work_dir);

    const Model& model() const { return model_; }
    const std::filesystem::path& work_dir() const { return work_dir_; }
    // The model adapter's port count (the number of MAC addresses it takes).
    int ports() const { return ports_; }

    // A one-adapter machine file with an EEPROM of `eeprom_size` bytes in the
    // image file board.eeprom on the given host (without one: the model
    // file's); zero_latency sets both transfer times to 0.
    std::filesystem::path single(int eeprom_size, bool zero_latency,
                                 const HostSetting* host = nullptr) const;
    std::filesystem::path image_path() const { return work_dir_ / "board.eeprom"; }
    // A machine with `count` adapters of the model (memory BARs only, each
    // with its own window and image file list<n>.eeprom, n from 0) and an
    // EEPROM of `eeprom_size` bytes; `realtime` holds it to the wall clock.
    std::filesystem::path many(int count, int eeprom_size = 1024, bool realtime = false,
                               const HostSetting* host = nullptr) const;
    std::filesystem::path many_image_path(int n) const;

private:
    // The model file with the host's sleep keys set.
    toml::table on_host(const HostSetting* host) const;
    std::filesystem::path write(const std::string& name, const toml::table& table) const;

    toml::table file_;
    Model model_;
    int ports_ = 1;
    std::filesystem::path work_dir_;
};

// The EEPROM content used by every run of the given size: the master image
// of the examples folder, cut to the size or padded with zeros.
std::vector<uint8_t> board_image(int size);
// A blank board's EEPROM: every byte 0xFF, the erased state of a serial
// EEPROM as it comes to the line.
std::vector<uint8_t> blank_image(int size);
// The number of double words in which two images of one size differ.
int differing_words(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);
void write_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
// The number of double words that -M `mac` changes in `image` (a board with
// `ports` ports): the MAC records and the VPD patch applied by the image
// library as the tool applies them, and the result compared word by word.
int changed_words(const std::vector<uint8_t>& image, const char* mac, int ports);

}  // namespace bench
