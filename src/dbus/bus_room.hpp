#pragma once

// Whether the process still has the descriptors and the address space that a
// GDBus connection takes. GLib cannot report a shortage of either: it ends
// the process (g_error when it cannot create a main context's wake-up
// descriptor or a thread, abort when an allocation fails), and a GIO task
// whose thread cannot be started never completes. The Linux programs
// therefore ask before their first GLib call of a connection and answer with
// their own error when the room is not there.

#include <optional>
#include <string_view>

namespace korvane::dbus {

// Nothing when a connection and its calls have room; otherwise a short
// English description of what is short.
std::optional<std::string_view> missingBusRoom() noexcept;

}  // namespace korvane::dbus
