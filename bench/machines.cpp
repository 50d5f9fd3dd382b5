/*
 * Derives the simulated machines of a benchmark from one TOML model file, and makes and compares
 * the EEPROM images that go with them. The constructor parses and checks the model once. Each
 * machine is then built on a fresh copy of that table, changed and written to the work folder, so
 * one machine's settings never reach the next. The word counts at the end supply the number of
 * changed double words on which a bound depends.
 */
#include "bench/machines.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "image/layout.h"
#include "image/patch.h"

namespace bench {
namespace {

// A missing key, a value that is no integer and a negative one all end in the same exception; zero
// passes.
template <typename View>
uint32_t integer(const View& node, const char* what) {
    auto v = node.template value<int64_t>();
    if (!v || *v < 0) throw std::runtime_error(std::string("model file: no ") + what);
    return static_cast<uint32_t>(*v);
}

const toml::table& first_adapter(const toml::table& file) {
    const toml::array* adapters = file["adapter"].as_array();
    if (!adapters || adapters->empty() || !adapters->front().is_table())
        throw std::runtime_error("model file: no [[adapter]] table");
    return *adapters->front().as_table();
}

// The name carries only the kind and the host, with spaces turned to dashes: "single" on a host "a
// b" gives single-a-b.toml. Size and board count are not in it, so a later call that differs only
// in those overwrites the earlier file.
std::string file_name(const char* kind, const HostSetting* host) {
    std::string name = kind;
    if (host != nullptr) {
        name += '-';
        for (const char* c = host->name; *c != '\0'; ++c) name += *c == ' ' ? '-' : *c;
    }
    return name + ".toml";
}

}  // namespace

BenchMachines::BenchMachines(const std::filesystem::path& model_file,
                             const std::filesystem::path& work_dir)
    : work_dir_(work_dir) {
    try {
        file_ = toml::parse_file(model_file.string());
    } catch (const toml::parse_error& e) {
        throw std::runtime_error(model_file.string() + ": " + std::string(e.description()));
    }
    // These checks also guarantee a host table and a first adapter table, which single() and
    // many() dereference without testing. Only the port count has a default, 1.
    const toml::table& a = first_adapter(file_);
    model_.access_ns = integer(file_["host"]["access_ns"], "host.access_ns");
    model_.read_us = integer(a["read_us"], "read_us");
    model_.write_us = integer(a["write_us"], "write_us");
    ports_ = static_cast<int>(a["ports"].value_or(int64_t{1}));
}

std::filesystem::path BenchMachines::write(const std::string& name,
                                           const toml::table& table) const {
    auto path = work_dir_ / name;
    std::ofstream out(path);
    out << table << "\n";
    if (!out) throw std::runtime_error("cannot write " + path.string());
    return path;
}

toml::table BenchMachines::on_host(const HostSetting* host) const {
    toml::table file = file_;
    if (host == nullptr) return file;
    if (!file["host"].is_table()) file.insert_or_assign("host", toml::table{});
    toml::table& h = *file["host"].as_table();
    // Sleep settings of the model file are dropped first, so that a real host keeps no simulated
    // overshoot and a simulated one no real_sleeps.
    for (const char* key : {"sleep_overshoot_us", "sleep_jitter_us", "sleep_outlier_every",
                            "sleep_outlier_us", "sleep_seed", "real_sleeps"})
        h.erase(key);
    if (host->real) {
        h.insert_or_assign("real_sleeps", true);
        return file;
    }
    h.insert_or_assign("sleep_overshoot_us", int64_t{host->overshoot_us});
    h.insert_or_assign("sleep_jitter_us", int64_t{host->jitter_us});
    h.insert_or_assign("sleep_outlier_every", int64_t{host->outlier_every});
    h.insert_or_assign("sleep_outlier_us", int64_t{host->outlier_us});
    return file;
}

std::filesystem::path BenchMachines::single(int eeprom_size, bool zero_latency,
                                            const HostSetting* host) const {
    toml::table file = on_host(host);
    // Only the first adapter is changed; further ones in the model file stay as they are.
    toml::table& a = *file["adapter"].as_array()->front().as_table();
    a.insert_or_assign("eeprom_size", eeprom_size);
    a.insert_or_assign("eeprom_image", "board.eeprom");
    // The host's access_ns still applies, and model_ keeps the times read from the file.
    if (zero_latency) {
        a.insert_or_assign("read_us", 0);
        a.insert_or_assign("write_us", 0);
    }
    return write(file_name(zero_latency ? "single-zero" : "single", host), file);
}

std::filesystem::path BenchMachines::many_image_path(int n) const {
    return work_dir_ / ("list" + std::to_string(n) + ".eeprom");
}

std::filesystem::path BenchMachines::many(int count, int eeprom_size, bool realtime,
                                          const HostSetting* host) const {
    toml::table file = on_host(host);
    if (realtime) file["host"].as_table()->insert_or_assign("realtime", true);
    toml::array& adapters = *file["adapter"].as_array();
    // This has to be a copy, because clear() destroys the table it is taken from.
    const toml::table model_adapter = *adapters.front().as_table();
    adapters.clear();
    for (int n = 0; n < count; ++n) {
        toml::table a = model_adapter;
        // A bus holds 32 devices and the memory windows lie 0x4000 apart: board 33 gets bus 2,
        // device 1 and mem_base 0xF0084000.
        a.insert_or_assign("bus", 1 + n / 32);
        a.insert_or_assign("device", n % 32);
        // The boards have a memory BAR alone, so the model's io_base goes too.
        a.insert_or_assign("bars", toml::array{"mem64"});
        a.erase("io_base");
        a.insert_or_assign("mem_base", int64_t{0xF0000000} + int64_t{0x4000} * n);
        a.insert_or_assign("eeprom_size", eeprom_size);
        a.insert_or_assign("eeprom_image", many_image_path(n).filename().string());
        adapters.push_back(std::move(a));
    }
    return write(file_name(realtime ? "many-realtime" : "many", host), file);
}

std::vector<uint8_t> board_image(int size) {
    std::ifstream in(std::filesystem::path(TALVOVPD_EXAMPLES_DIR) / "master.raw", std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<uint8_t> master((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
    if (master.empty()) throw std::runtime_error("examples/master.raw cannot be read");
    // A smaller size cuts the master off, a larger one is filled with zeros.
    master.resize(static_cast<size_t>(size), 0);
    return master;
}

void write_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<uint8_t> blank_image(int size) {
    return std::vector<uint8_t>(static_cast<size_t>(size), 0xFF);
}

int differing_words(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size()) throw std::runtime_error("images of different sizes compared");
    int words = 0;
    // A double word counts once however many of its bytes differ: changes in bytes 3 and 4 make
    // two words, in bytes 4 to 7 one. A tail shorter than four bytes is not compared.
    for (size_t i = 0; i + 4 <= a.size(); i += 4) words += std::memcmp(&a[i], &b[i], 4) != 0;
    return words;
}

// Patches a copy and counts the double words that came out different, so a field that already held
// its new value adds nothing.
int changed_words(const std::vector<uint8_t>& image, const char* mac, int ports) {
    std::vector<uint8_t> patched = image;
    // The buffer grows to at least the largest image size, while patch_board() is still told the
    // real length. It is cut back afterwards, since differing_words() throws on unequal sizes.
    patched.resize(std::max<size_t>(patched.size(), tv::image::kImageSizeMax), 0);
    const auto length = static_cast<int32_t>(image.size());
    const tv::image::BoardPatch patch = tv::image::patch_board(patched.data(), length, mac, ports);
    if (patch.mac) throw std::runtime_error(std::string("bad MAC address ") + mac);
    patched.resize(image.size());
    return differing_words(image, patched);
}

}  // namespace bench
