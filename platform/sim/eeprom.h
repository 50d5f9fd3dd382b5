// Eeprom: the serial EEPROM of one adapter: its bytes, its address wrap, its
// data faults (unreadable offsets, write protection, flipped bits), the
// faults of its address decoding (a write that also lands in another block,
// a block that answers for another, a write that disturbs the page below)
// and its image file.
//
// Addresses: the controller forms an EEPROM address from the transfer's
// offset (the wrap, address()); the cell that answers there is the address
// itself unless a redirect fault sends it to its place in another block
// (cell()). Flips and unreadable offsets are EEPROM addresses; the image
// file and bytes() hold the cells.
//
// The image file holds exactly the EEPROM's bytes. Every stored write goes to
// the file at once, so a run that is killed leaves the bytes written so far
// and nothing else: the file is mapped shared and each stored byte is copied
// into the mapping, which is the kernel's page cache of the file (it outlives
// the process and every reader sees it at once), at the cost of a store
// instead of a system call per write. Where the file cannot be mapped, each
// write is a pwrite of exactly the bytes stored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sim/machine_desc.h"

namespace sim {

class Eeprom {
public:
    // Opens the adapter's image file, or creates it 0xFF-filled when
    // image_exists is false. Throws MachineFileError naming the eeprom_image
    // line of `machine_path` when the file cannot be opened, read or created.
    Eeprom(const AdapterDesc& a, const std::string& machine_path);
    ~Eeprom();
    Eeprom(const Eeprom&) = delete;
    Eeprom& operator=(const Eeprom&) = delete;

    uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }
    // The image file was created by this machine (it did not exist).
    bool created() const { return created_; }
    const std::string& path() const { return path_; }

    // The EEPROM address of `offset` as the controller forms it: modulo the
    // size programmed in the controller (`window`), then modulo the EEPROM size.
    // Both are powers of two, so that is a mask of the smaller one.
    uint32_t address(uint32_t offset, uint32_t window) const {
        return offset & ((window < size() ? window : size()) - 1);
    }

    // The cell that answers at EEPROM address `addr`.
    uint32_t cell(uint32_t addr) const;

    // False when a 4-byte read starting at this offset never completes.
    bool readable(uint32_t offset, uint32_t window) const;
    // The four bytes at offset..offset+3 (byte at offset in bits 0..7), with
    // the flip faults applied.
    uint32_t read4(uint32_t offset, uint32_t window) const;
    // Stores the four bytes (and what the decoding faults make of them) and
    // writes them through to the image file. Returns false (nothing stored)
    // when the EEPROM is write-protected.
    bool write4(uint32_t offset, uint32_t window, uint32_t value);

    // Takes the image file for this run (an exclusive lock on it), so that two
    // runs never work on one EEPROM at the same time, and reads the bytes anew:
    // another run may have changed them since this machine was loaded. False
    // at once when another run holds the image. unlock() gives it back.
    bool lock();
    void unlock();

    // The stored bytes, cell by cell.
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    // The bytes as a reader finds them at each EEPROM address (redirects
    // applied, no flips): what the configuration loader reads.
    std::vector<uint8_t> contents() const;

private:
    void open_existing();
    void create();
    void map_image();
    void store(uint32_t cell, uint8_t value, std::vector<uint32_t>& stored);
    void disturb(uint32_t addr, std::vector<uint32_t>& stored);
    void write_through(const std::vector<uint32_t>& cells);
    [[noreturn]] void fail(const std::string& what) const;

    std::vector<uint8_t> bytes_;
    Faults faults_;
    std::string path_;
    std::string machine_path_;
    int image_line_;
    int fd_ = -1;
    uint8_t* shared_ = nullptr;  // the image file mapped shared, or null
    bool created_ = false;
    bool locked_ = false;
};

}  // namespace sim
