#include <atomic>

#include "platform/platform.h"

namespace udisk::platform {
namespace {
std::atomic<Services*> g_replacement{nullptr};
}

Services& services() {
    Services* replacement = g_replacement.load();
    return replacement ? *replacement : systemServices();
}

Services* setServices(Services* replacement) { return g_replacement.exchange(replacement); }

}  // namespace udisk::platform
