// SPDX-License-Identifier: Apache-2.0
// udisk provision, reset usb|chip: the USB identity and strings of the
// device, and its resets.
#include <cstdio>
#include <optional>
#include <sstream>

#include "cli.h"

namespace udisk::cli {
namespace {

// What the device keeps: a serial number of up to 9 bytes, strings of up to 15.
constexpr size_t kMaxSerial = 9;
constexpr size_t kMaxString = 15;

void checkLength(const std::string& text, size_t maximum, const std::string& what) {
    if (text.size() > maximum) {
        throw Failure{
            what + " must have at most " + std::to_string(maximum) + " bytes, not " + std::to_string(text.size()),
            kUsage};
    }
}

struct ProvisionOptions {
    std::optional<std::string> pid, vid, sn, vendor, product;
};

void provision(Session& session, const ProvisionOptions& o) {
    const bool identity = o.pid || o.vid || o.sn;
    const bool strings = o.vendor.has_value() || o.product.has_value();
    if (!identity && !strings) throw Failure{"give --pid, --vid and --sn, or --vendor and --product", kUsage};
    if (identity && !(o.pid && o.vid && o.sn)) {
        throw Failure{"--pid, --vid and --sn go together", kUsage};
    }
    if (strings && (!o.vendor || !o.product)) throw Failure{"--vendor and --product go together", kUsage};
    unsigned short pid = 0, vid = 0;
    if (identity) {
        pid = static_cast<unsigned short>(parseNumber(*o.pid, 1, 0xFFFF, "--pid"));
        vid = static_cast<unsigned short>(parseNumber(*o.vid, 1, 0xFFFF, "--vid"));
        checkText(*o.sn, "--sn");
        checkLength(*o.sn, kMaxSerial, "--sn");
    }
    if (strings) {
        checkText(*o.vendor, "--vendor", true);
        checkLength(*o.vendor, kMaxString, "--vendor");
        checkText(*o.product, "--product", true);
        checkLength(*o.product, kMaxString, "--product");
    }
    DeviceHandle device = session.device();
    std::string loss;
    if (identity) loss = "the device's USB vendor id, product id and serial number are overwritten";
    if (strings)
        loss += std::string(loss.empty() ? "the device's" : "; its") + " vendor and product strings are overwritten";
    confirm(session, loss);
    Json out = Json::object();
    std::ostringstream text;
    if (identity) {
        check(cmdSetPidVidSnVersionVendorProductdescriptor(device, pid, vid, o.sn->c_str()),
              "cmdSetPidVidSnVersionVendorProductdescriptor");
        out["productId"] = pid;
        out["vendorId"] = vid;
        out["serialNumber"] = *o.sn;
        char ids[48];
        std::snprintf(ids, sizeof ids, "vendor/product id 0x%04X / 0x%04X", vid, pid);
        text << "provisioned " << ids << ", serial number " << *o.sn << "\n";
    }
    if (strings) {
        check(cmdSetVendorProductdescriptor(device, o.vendor->c_str(), o.product->c_str()),
              "cmdSetVendorProductdescriptor");
        out["vendor"] = *o.vendor;
        out["product"] = *o.product;
        text << "provisioned vendor \"" << *o.vendor << "\", product \"" << *o.product << "\"\n";
    }
    session.print(out, text.str());
}

struct ResetOptions {
    std::string which;
};

void reset(Session& session, const ResetOptions& o) {
    const bool usb = o.which == "usb";
    const char* name = usb ? "cmdUSBReset" : "cmdChipReset";
    DeviceHandle device = session.device();
    if (!usb) {
        confirm(session,
                "the device's controller is reset: the login and opened hidden areas end, and an update "
                "under way is dropped");
    }
    check(usb ? cmdUSBReset(device) : cmdChipReset(device), name);
    session.print(Json{{"reset", o.which}}, usb ? "USB interface reset" : "controller reset");
}

}  // namespace

void addProvisioningCommands(CLI::App& app, Session& session) {
    auto [command, options] = addCommand<ProvisionOptions>(
        app, session, "provision",
        "Write the USB identity (--pid, --vid, --sn) and/or the vendor and product strings "
        "(--vendor, --product); udisk info shows them",
        provision);
    command->add_option("--pid", options.pid, "Product id, 1 to 65535 (decimal or 0x...)");
    command->add_option("--vid", options.vid, "Vendor id, 1 to 65535 (decimal or 0x...)");
    command->add_option("--sn", options.sn, "Serial number, up to 9 ASCII characters");
    command->add_option("--vendor", options.vendor, "Vendor string, up to 15 bytes");
    command->add_option("--product", options.product, "Product string, up to 15 bytes");

    auto [resetCommand, resetOptions] = addCommand<ResetOptions>(
        app, session, "reset",
        "Reset the device's USB interface (usb) or its controller (chip); login and opened hidden areas end", reset);
    resetCommand->add_option("WHICH", resetOptions.which, "usb or chip")->required()->check(oneOf({"usb", "chip"}));
}

}  // namespace udisk::cli
