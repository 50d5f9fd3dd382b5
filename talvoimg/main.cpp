// talvoimg: the offline workbench for EEPROM images. Commands show, check,
// diff and patch; see docs/talvoimg.1.
//
// Exit statuses: show 0; check 0 when every rule holds, 1 otherwise; diff 0
// when the images are equal, 1 when they differ; patch 0. Any error (a bad
// command line, a file that cannot be read or written, an image that diff
// --ignore-board cannot compare, an image patch refuses) prints one line on
// standard error and exits with 2; so does output that cannot be written to
// standard output.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <string>

#include "image/raw_file.h"
#include "talvoimg/check.h"
#include "talvoimg/decode.h"
#include "talvoimg/diff.h"
#include "talvoimg/image_io.h"
#include "talvoimg/layout.h"
#include "talvoimg/patch_file.h"
#include "talvoimg/render.h"
#include "talvovpd_version.h"

namespace {

using namespace tv::talvoimg;

constexpr int kExitError = 2;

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
    const Bytes images[2] = {read_image(a), read_image(b)};
    DiffResult r;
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

int run_patch(const std::string& file, const std::string& mac, int ports, long size,
              const std::string& out) {
    const PatchOutcome r = patch_image(read_image(file), mac, ports, size);
    if (!r.error.empty()) {
        std::cout.flush();
        std::cerr << r.error << "\n";  // the tool's own line
        return kExitError;
    }
    switch (tv::image::write_raw_file(out.c_str(), r.image.data(),
                                      static_cast<int32_t>(r.image.size()))) {
        case tv::image::RawFileStatus::ok:
            return 0;
        case tv::image::RawFileStatus::cannot_open:
            return fail(out + ": cannot open for writing");
        default:
            return fail(out + ": writing failed");
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"talvoimg: show, check, compare and patch Talvo EEPROM images offline"};
    app.require_subcommand(1);
    app.set_version_flag("--version", "talvoimg " TALVOVPD_VERSION);

    std::string file, other, out, mac;
    int ports = 0;
    bool as_json = false, ignore_board = false;
    long size = 0;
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

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);  // --help, --version
    } catch (const CLI::ParseError& e) {
        std::string text = e.what();
        if (text.empty()) text = "bad command line";
        return fail(text + " (talvoimg --help)");
    }
    int status;
    try {
        if (*show)
            status = run_show(file, as_json);
        else if (*check)
            status = run_check(file, size, as_json);
        else if (*diff)
            status = run_diff(file, other, ignore_board, as_json);
        else
            status = run_patch(file, mac, ports, size, out);
    } catch (const ImageIoError& e) {
        return fail(e.what());
    }
    // Output that did not reach standard output (a full disk, say) makes the
    // run an error rather than a result.
    std::cout.flush();
    if (!std::cout) return fail("cannot write standard output");
    return status;
}
