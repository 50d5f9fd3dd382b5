// talvoimg: the offline workbench for EEPROM images. Commands show, check,
// diff, patch, dump and edit; see docs/talvoimg.1.
//
// Exit statuses: show and dump 0; check 0 when every rule holds, 1
// otherwise; diff 0 when the images are equal, 1 when they differ; patch and
// edit 0. Any error (a bad command line, a file that cannot be read or
// written, an image that diff --ignore-board cannot compare, an image patch
// or edit refuses) prints one line on standard error and exits with 2; so
// does output that cannot be written to standard output, --help and
// --version included. A FILE of "-" is standard input, an OUT of "-"
// standard output.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "image/raw_file.h"
#include "talvoimg/check.h"
#include "talvoimg/decode.h"
#include "talvoimg/diff.h"
#include "talvoimg/dump.h"
#include "talvoimg/edit.h"
#include "talvoimg/image_io.h"
#include "talvoimg/layout.h"
#include "talvoimg/patch_file.h"
#include "talvoimg/render.h"
#include "talvovpd_version.h"

namespace {

using namespace tv::talvoimg;

constexpr int kExitError = 2;

// Standard output is flushed first, so that results already printed come before the error line
// when both streams go to the same place. The status is returned so that a caller can end with
// "return fail(...)".
int fail(const std::string& text) {
    std::cout.flush();
    std::cerr << "talvoimg: " << text << "\n";
    return kExitError;
}

int run_show(const std::string& file, bool as_json) {
    const Decoded d = decode(read_image(file));
    if (as_json)
        print_show_json(std::cout, file, d);
    else
        print_show(std::cout, file, d);
    return 0;
}

int run_check(const std::string& file, long size, bool as_json) {
    const CheckReport r = check_report(read_image(file), size);
    if (as_json)
        print_check_json(std::cout, file, r);
    else
        print_check(std::cout, file, r);
    return r.findings.empty() ? 0 : 1;
}

int run_diff(const std::string& a, const std::string& b, bool ignore_board, bool as_json) {
    // The braces are evaluated in order, so when neither file can be read the error names A. An
    // ImageIoError from here passes through to main.
    const Bytes images[2] = {read_image(a), read_image(b)};
    DiffResult r;
    // NotComparable is handled here and not in main because it carries only an index: the file's
    // name and size are known in this function.
    try {
        r = diff_images(images[0], images[1], ignore_board);
    } catch (const NotComparable& e) {
        const std::string& name = e.which == 0 ? a : b;
        if (e.too_long)
            return fail(name + ": " + std::to_string(images[e.which].size()) +
                        " bytes, longer than the largest EEPROM (" + std::to_string(kEepromMax) +
                        "); the tool refuses it (ERROR 034), so -c cannot compare it");
        return fail(name +
                    ": no verification extract, so -c cannot compare it (see talvoimg check)");
    }
    if (as_json)
        print_diff_json(std::cout, a, b, ignore_board, r);
    else
        print_diff(std::cout, r);
    return r.equal ? 0 : 1;
}

// The bytes to `out`: standard output for "-", else a RAW file written as
// the tool writes one.
int write_out(const std::string& out, const Bytes& bytes) {
    if (out == "-") {
        // A failed write only sets the stream's error state. The 0 returned below is therefore
        // provisional: main tests the stream after its last flush and turns such a failure into
        // status 2.
        std::cout.write(reinterpret_cast<const char*>(bytes.data()),
                        static_cast<std::streamsize>(bytes.size()));
        return 0;
    }
    // The status does not say why the write failed, so errno supplies the reason. Clearing it
    // keeps a value left by an earlier call out of the message; if it is still 0 afterwards, the
    // message goes without a reason.
    errno = 0;
    const tv::image::RawFileStatus status =
        tv::image::write_raw_file(out.c_str(), bytes.data(), static_cast<int32_t>(bytes.size()));
    const std::string reason = errno != 0 ? std::string(": ") + std::strerror(errno) : "";
    switch (status) {
        case tv::image::RawFileStatus::ok:
            return 0;
        case tv::image::RawFileStatus::cannot_open:
            return fail(out + ": cannot open for writing" + reason);
        default:
            return fail(out + ": writing failed" + reason);
    }
}

int run_patch(const std::string& file, const std::string& mac, int ports, long size,
              const std::string& out) {
    const PatchOutcome r = patch_image(read_image(file), mac, ports, size);
    if (!r.error.empty()) {
        // Printed without the "talvoimg: " prefix and so not through fail, but with the same flush
        // and the same exit status.
        std::cout.flush();
        std::cerr << r.error << "\n";  // the tool's own line
        return kExitError;
    }
    return write_out(out, r.image);
}

// A number as C writes it: decimal, or hexadecimal with 0x.
bool parse_number(const std::string& text, unsigned long max, unsigned long& value) {
    // strtoul accepts a minus sign and wraps the result into the unsigned range, so "-1" would
    // become a huge number instead of an error. Empty text would pass the test of *end below and
    // count as 0.
    if (text.empty() || text[0] == '-') return false;
    errno = 0;
    char* end = nullptr;
    // Base 0 lets the prefix choose: "16", "0x10" and "020" all give 16.
    value = std::strtoul(text.c_str(), &end, 0);
    // Rejects overflow (ERANGE), trailing characters as in "12x", and numbers above max. value has
    // been overwritten by then, so callers use it only after true.
    return errno == 0 && *end == '\0' && value <= max;
}

int run_dump(const std::string& file, const std::string& region, const std::string& offset,
             const std::string& length, bool raw) {
    const Bytes image = read_image(file);
    const long size = static_cast<long>(image.size());
    Region r;
    // The name is checked even when --offset is given and replaces the region afterwards, so an
    // unknown region is an error in either case.
    if (std::string e = named_region(image, region.empty() ? "all" : region, r); !e.empty())
        return fail(e);
    unsigned long n = 0;
    // An offset replaces the named region altogether: the dump then runs to the end of the image.
    // In an image of 256 bytes, --offset 0x20 gives {32, 224}.
    if (!offset.empty()) {
        // The size itself is accepted as an offset and gives an empty dump.
        if (!parse_number(offset, static_cast<unsigned long>(size), n))
            return fail("--offset " + offset + ": not an offset inside the " +
                        std::to_string(size) + "-byte image");
        r = {static_cast<long>(n), size - static_cast<long>(n)};
    }
    // The length counts from the start of the region or from --offset, and its limit is the end of
    // the image, not of the region: "vpd --length 200" on 256 bytes prints 200 bytes from offset
    // 0, past the VPD area.
    if (!length.empty()) {
        if (!parse_number(length, static_cast<unsigned long>(size - r.offset), n))
            return fail("--length " + length + ": runs past the end of the " +
                        std::to_string(size) + "-byte image");
        r.length = static_cast<long>(n);
    }
    if (raw)
        std::cout.write(reinterpret_cast<const char*>(image.data() + r.offset), r.length);
    else
        print_hex_dump(std::cout, image, r);
    return 0;
}

// "KEY=VALUE" into its two parts.
bool split(const std::string& text, std::string& key, std::string& value) {
    // Only the first '=' separates, so a value may contain more of them: "SN=A=B" gives "SN" and
    // "A=B". "SN=" gives an empty value, which is not an error here.
    const size_t eq = text.find('=');
    if (eq == std::string::npos) return false;
    key = text.substr(0, eq);
    value = text.substr(eq + 1);
    return true;
}

// "[AREA:]REG" with AREA conf (the default) or pg.
bool parse_register(const std::string& text, EditRequest::Record& r) {
    std::string reg = text;
    // The area is stored in the four-character form that edit_image compares with, not as typed:
    // "pg:0x0150" becomes "P&G " and 0x0150, while "0x0150" alone stays in "CONF".
    r.area = "CONF";
    const size_t colon = text.find(':');
    if (colon != std::string::npos) {
        const std::string area = text.substr(0, colon);
        if (area == "pg")
            r.area = "P&G ";
        else if (area != "conf")
            return false;
        reg = text.substr(colon + 1);
    }
    unsigned long value = 0;
    // The limit of 0xFFFF makes the cast to 16 bits below lossless.
    if (!parse_number(reg, 0xFFFF, value)) return false;
    r.address = static_cast<uint16_t>(value);
    return true;
}

// The edit options as typed. run_edit turns them into an EditRequest, so their syntax errors are
// reported there and not by CLI11.
struct EditArgs {
    std::vector<std::string> set, remove, records, delete_records;
    std::string id_string;
};

int run_edit(const std::string& file, const EditArgs& args, bool id_given, long size,
             const std::string& out) {
    // The arguments are all parsed before the image is read, so a malformed one fails without
    // touching a file. The image is then read completely before anything is written, which lets -o
    // name the input file.
    EditRequest q;
    for (const std::string& s : args.set) {
        std::string key, value;
        if (!split(s, key, value)) return fail("--set " + s + ": KEY=VALUE expected");
        q.set.push_back({key, value});
    }
    q.remove = args.remove;
    // A separate flag, because an empty id_text is also a value: it tells an identifier string set
    // to nothing from an option that was left out.
    q.id_string = id_given;
    q.id_text = args.id_string;
    for (const std::string& s : args.records) {
        std::string reg, value;
        EditRequest::Record r;
        unsigned long v = 0;
        if (!split(s, reg, value) || !parse_register(reg, r) || !parse_number(value, 0xFFFFFFFF, v))
            return fail("--record " + s + ": [conf:|pg:]REG=VALUE expected (numbers, 0x for hex)");
        r.value = static_cast<uint32_t>(v);
        q.records.push_back(r);
    }
    // A record whose value stays unset is a deletion to edit_image. Deletions are queued behind
    // all --record changes, whatever their order on the command line, and edit_image works through
    // the queue in order. Adding a record thus needs a free slot before any deletion has made
    // room, and a register both set and deleted has the record just set removed.
    for (const std::string& s : args.delete_records) {
        EditRequest::Record r;
        if (!parse_register(s, r))
            return fail("--delete-record " + s + ": [conf:|pg:]REG expected");
        q.records.push_back(r);
    }
    const EditOutcome e = edit_image(read_image(file), q, size);
    if (!e.error.empty()) return fail(file + ": " + e.error + "; nothing written");
    return write_out(out, e.image);
}

// The first word of the command line names a command, or is an option.
bool unknown_command(int argc, char** argv, const CLI::App& app, std::string& word) {
    // Runs before CLI11 parses, so that a mistyped command is reported by name. A first word
    // starting with '-' is left to the parser, as is an empty command line.
    if (argc < 2 || argv[1][0] == '-') return false;
    word = argv[1];
    // With an empty filter CLI11 returns all the subcommands; without an argument it would return
    // only those already parsed, and none are yet.
    for (const CLI::App* sub : app.get_subcommands({}))
        if (sub->get_name() == word) return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "talvoimg: show, check, compare, patch, dump and edit Talvo EEPROM images offline"};
    // Exactly one command must be given, which is why the dispatch at the end can take its last
    // branch to be edit.
    app.require_subcommand(1);
    app.set_version_flag("--version", "talvoimg " TALVOVPD_VERSION);

    // The subcommands bind their options to the same variables. Only one command runs, so each
    // variable has a single writer, and options that were not given keep these defaults.
    std::string file, other, out, mac;
    int ports = 0;
    bool as_json = false, ignore_board = false;
    long size = 0;
    // The check applies only to a size that was typed. Without --size the variable stays 0, which
    // edit_image takes as the smallest EEPROM that holds the image.
    const auto eeprom_sizes = CLI::IsMember({256L, 512L, 1024L, 2048L});

    auto* show = app.add_subcommand("show", "decode an image");
    show->add_option("FILE", file, "RAW image file")->required();
    show->add_flag("--json", as_json, "print JSON");

    auto* check = app.add_subcommand("check", "apply the tool's rules to an image");
    check->add_option("FILE", file, "RAW image file")->required();
    check->add_option("--size", size, "EEPROM size in bytes")->check(eeprom_sizes);
    check->add_flag("--json", as_json, "print JSON");

    auto* diff = app.add_subcommand("diff", "compare two images field by field");
    diff->add_option("A", file, "first image")->required();
    diff->add_option("B", other, "second image")->required();
    diff->add_flag("--ignore-board", ignore_board, "leave out what the comparison -c leaves out");
    diff->add_flag("--json", as_json, "print JSON");

    auto* patch = app.add_subcommand("patch", "write the image -P FILE -M ADDR programs");
    patch->add_option("FILE", file, "RAW image file")->required();
    patch->add_option("--mac", mac, "MAC address, 12 hex digits")->required();
    patch->add_option("--ports", ports, "ports of the board")
        ->required()
        ->check(CLI::IsMember({1, 2}));
    patch->add_option("-o", out, "output RAW file")->required();
    patch->add_option("--size", size, "EEPROM size in bytes")->check(eeprom_sizes);

    // Offset and length stay text here because their limits depend on the size of the image, which
    // run_dump knows only after reading it.
    std::string region, offset, length;
    bool raw = false, as_hex = false;
    auto* dump = app.add_subcommand("dump", "print the bytes of a region");
    dump->add_option("FILE", file, "RAW image file")->required();
    dump->add_option("REGION", region, "vpd, conf, pg or all (the default)");
    dump->add_option("--offset", offset, "first byte (0x for hex)");
    dump->add_option("--length", length, "number of bytes (0x for hex)");
    auto* raw_flag = dump->add_flag("--raw", raw, "the bytes themselves, to standard output");
    // Hexadecimal is what run_dump prints without --raw, so this flag changes nothing by itself,
    // but giving it together with --raw is an error.
    dump->add_flag("--hex", as_hex, "hexadecimal with an ASCII column (the default)")
        ->excludes(raw_flag);

    EditArgs edit_args;
    auto* edit = app.add_subcommand("edit", "change VPD keywords, the id string or records");
    edit->add_option("FILE", file, "RAW image file")->required();
    edit->add_option("-o", out, "output RAW file")->required();
    edit->add_option("--set", edit_args.set, "KEY=VALUE: a VPD-R keyword's value");
    edit->add_option("--delete", edit_args.remove, "KEY: a VPD-R keyword to remove");
    // The option is kept so that its count can show later whether it was given at all.
    auto* id_option = edit->add_option("--id-string", edit_args.id_string, "the identifier string");
    edit->add_option("--record", edit_args.records, "[conf:|pg:]REG=VALUE: a record's value");
    edit->add_option("--delete-record", edit_args.delete_records,
                     "[conf:|pg:]REG: a record to remove");
    edit->add_option("--size", size, "EEPROM size in bytes")->check(eeprom_sizes);

    std::string word;
    if (unknown_command(argc, argv, app, word))
        return fail("unknown command '" + word + "' (talvoimg --help)");
    // Success and ExtrasError both derive from ParseError, so their handlers must come before the
    // general one. Errors go through fail and not app.exit, which would return CLI11's own exit
    // codes instead of 2.
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        app.exit(e);  // --help, --version
        std::cout.flush();
        if (!std::cout) return fail("cannot write standard output");
        return 0;
    } catch (const CLI::ExtrasError& e) {
        // CLI11 names the words it did not expect; the first one is the error.
        std::string text = e.what();
        // The unexpected words follow the colon, separated by blanks: from "...: --foo bar" the
        // text is cut to "--foo" and reported as an unknown option. Without a blank, find returns
        // npos and the whole rest is kept.
        const size_t colon = text.find(": ");
        std::string extra = colon == std::string::npos ? text : text.substr(colon + 2);
        extra = extra.substr(0, extra.find(' '));
        return fail("unknown " +
                    std::string(!extra.empty() && extra[0] == '-' ? "option" : "argument") + " '" +
                    extra + "' (talvoimg --help)");
    } catch (const CLI::ParseError& e) {
        std::string text = e.what();
        if (text.empty()) text = "bad command line";
        return fail(text + " (talvoimg --help)");
    }
    int status;
    try {
        // A subcommand converts to true when the command line named it.
        if (*show)
            status = run_show(file, as_json);
        else if (*check)
            status = run_check(file, size, as_json);
        else if (*diff)
            status = run_diff(file, other, ignore_board, as_json);
        else if (*patch)
            status = run_patch(file, mac, ports, size, out);
        else if (*dump)
            status = run_dump(file, region, offset, length, raw);
        else
            status = run_edit(file, edit_args, id_option->count() > 0, size, out);
    } catch (const ImageIoError& e) {
        // The exception's text already starts with the file's name, so nothing is added.
        return fail(e.what());
    }
    // Output that did not reach standard output (a full disk, say) makes the
    // run an error rather than a result.
    std::cout.flush();
    // The stream's error state persists, so this also catches a write that failed before the
    // flush. Status 2 then replaces the command's own, including the 1 of check and diff.
    if (!std::cout) return fail("cannot write standard output");
    return status;
}
