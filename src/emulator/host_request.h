// SPDX-License-Identifier: Apache-2.0
// The disk and volume requests of the host's system, as the virtual device
// receives them from src/platform/virtual/ and as fault rules name them
// ("disk": "lock"). One table holds the names.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace udisk::emulator {

enum class HostRequest : uint8_t {
    UpdateProperties,  // re-read the disk's properties (after login and logout)
    Flush,             // put cached writes on the disk
    // The volume flows' requests on the unit's volume.
    Lock,
    Dismount,
    Unlock,
    Write,  // the boot record, at the handle's position
    Geometry,
    Length,  // the volume's length in bytes
    SetLayout,
    Format,
    // A USB disk's own requests, as tools/rig's device makes them for its
    // standard commands: a look at the state (INQUIRY, READ CAPACITY and the
    // rest) and block reads (writes are Write).
    Inquiry,
    Read,
};

struct HostRequestName {
    HostRequest request;
    const char* name;
};

inline constexpr HostRequestName kHostRequestNames[] = {
    {HostRequest::UpdateProperties, "update-properties"},
    {HostRequest::Flush, "flush"},
    {HostRequest::Lock, "lock"},
    {HostRequest::Dismount, "dismount"},
    {HostRequest::Unlock, "unlock"},
    {HostRequest::Write, "write"},
    {HostRequest::Geometry, "geometry"},
    {HostRequest::Length, "length"},
    {HostRequest::SetLayout, "set-layout"},
    {HostRequest::Format, "format"},
    {HostRequest::Inquiry, "inquiry"},
    {HostRequest::Read, "read"},
};

// The request a fault rule names; none for a name no request has.
constexpr std::optional<HostRequest> hostRequestNamed(std::string_view name) {
    for (const HostRequestName& entry : kHostRequestNames) {
        if (name == entry.name) return entry.request;
    }
    return std::nullopt;
}

}  // namespace udisk::emulator
